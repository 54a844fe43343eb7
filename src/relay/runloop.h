// `relay run`'s loop: one bridge per relay-paired device, following the device list and the
// relay settings in state.json every 5 seconds; the agent watcher kept alive beside them; the
// shared recorder of a rejected credential, one per settings period.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "async/async.h"
#include "async/clock.h"
#include "base/result.h"
#include "relay/session.h"
#include "state/hostcontext.h"

namespace vesk {

inline constexpr auto kRelayPassInterval = std::chrono::seconds(5);

struct RelayRunOptions {
    std::shared_ptr<SharedStateStore> store;
    // The loop's own lines, one whole line each (the line feed is added).
    HostLog out;
    HostLog err;
    // The bridges' log sink.
    HostLog bridge_log;
    // The watcher's body; it is spawned again when it ends.
    std::function<awaitable<void>(std::shared_ptr<const HostContext>)> agent_watcher;
    const Clock* clock = &real_clock();
    PlaintextHandler dispatch = relay_control_dispatch;
};

// The standard options over a store: lines to standard output and error, the agent watcher
// of this build, the real clock.
RelayRunOptions default_relay_run_options(std::shared_ptr<SharedStateStore> store);

// Runs until dropped (then the watcher and every bridge are aborted); it ends by itself only
// with an error.
awaitable<Result<void>> relay_run_loop(std::string relay_url, std::string relay_token, RelayRunOptions options);

}  // namespace vesk
