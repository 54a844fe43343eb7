// The desktop-app core state for the phone (`/api/core/state` on both roads): every terminal
// of the core daemon, on this computer and on the machines connected to it, and the app's
// spaces with their tabs and layouts, named as the app names them. Computed afresh on every
// call; the long-poll shares the computations of concurrent waiters. Only async code includes
// this header.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "async/async.h"
#include "base/json.h"
#include "base/result.h"
#include "desktop/coreclient.h"
#include "gateway/longpoll.h"

namespace vesk {

// `tavro-app ls`, output and exit together; past it the app is killed and names nothing.
inline constexpr auto kAppListTimeout = std::chrono::seconds(3);

// The answer (coreview.h's shapes), or the failure that ended it. Without a core program:
// {"available": false, "app", "spaces": [], "terminals": {}} and nothing is started. Otherwise
// strictly one after another: "terminal.list" (any failure ends the computation),
// "machine.list" (a text failure leaves only this computer), `tavro-app ls` when the app is
// found (any failure leaves no app names), then "doc.get" for each machine (a text failure
// goes to "errors"). A start failure of the daemon ends the computation anywhere. Abandoning
// it abandons the core call in flight and kills a running `tavro-app ls`.
awaitable<Result<Json>> core_state(CoreClient& client);

// The long-poll of the core state (kind "core") on `client`, which the wait keeps alive.
awaitable<LongpollOutcome> longpoll_wait_core(std::shared_ptr<CoreClient> client, std::string slot_key,
                                              std::optional<std::chrono::nanoseconds> wait, std::string v);

}  // namespace vesk
