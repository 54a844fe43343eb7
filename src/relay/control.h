// The phone's plaintexts once the sealed channel stands: control messages (JSON objects keyed
// "t") routed to the API proxy and the terminals, and input bytes for the main terminal and
// the attached streams.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "async/async.h"
#include "async/taskguard.h"
#include "base/json.h"
#include "relay/controlargs.h"
#include "relay/state.h"

namespace vesk {

// Handles one plaintext; the session loop awaits each before the next. An error text ends
// the relay session.
awaitable<std::optional<std::string>> relay_control_dispatch(RelayBridgeContext& ctx, std::string plaintext);

// Drops the handles of long polls that have finished; the others keep their order.
void prune_finished_tasks(std::vector<TaskGuard>& tasks);

}  // namespace vesk
