// The agent-status watcher beside the gateway and the relay bridge: while a paired device of
// the road holds a push registration, it follows tavro's event stream, runs a status round
// after every event (else every 30 s, or 5 s while the stream is down) and has the phones
// told of panes that became blocked or finished.
#pragma once

#include <memory>

#include "async/async.h"
#include "state/hostcontext.h"

namespace vesk {

// The watcher's task body over the host context; it runs until aborted.
awaitable<void> agent_watch_loop(std::shared_ptr<const HostContext> host);

}  // namespace vesk
