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
#include "relay/state.h"

namespace vesk {

// Handles one plaintext; the session loop awaits each before the next. An error text ends
// the relay session.
awaitable<std::optional<std::string>> relay_control_dispatch(RelayBridgeContext& ctx, std::string plaintext);

// An agent start: path "/api/tui/do", body an object whose "command" is "agent.new".
bool is_agent_start_request(const Json& message);
// A long poll: path "/api/tui/state", "/api/tui/transcript" or "/api/core/state", body an
// object whose "wait" is a finite number above 0 (a JSON number, or a text that reads as one
// once trimmed).
bool is_longpoll_request(const Json& message);

// Drops the handles of long polls that have finished; the others keep their order.
void prune_finished_tasks(std::vector<TaskGuard>& tasks);

}  // namespace vesk
