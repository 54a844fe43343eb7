// The long-running helpers beside the gateway and the relay bridge that belong to the agent
// status subsystem: the agent-status watcher and the one-time scan of PATH for the coding
// agents' programs. Neither is part of this build yet: the watcher waits until it is aborted,
// the scan starts nothing.
#pragma once

#include <memory>

#include "async/async.h"
#include "state/hostcontext.h"

namespace vesk {

// The watcher's task body over the host context; it runs until aborted.
awaitable<void> agent_watch_loop(std::shared_ptr<const HostContext> host);

// Starts the agent-program scan on the blocking pool, unawaited.
void start_agent_kinds_warmup();

}  // namespace vesk
