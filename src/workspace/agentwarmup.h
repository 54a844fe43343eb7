// The warm-up of the agent-program scan: at the start of `serve` and of each relay bridge, one
// scan (agent_kinds) on the blocking pool, unawaited, its answer dropped. It only brings the
// folders it looks in into the file cache before the first phone asks; nothing is kept, and
// every later call still searches the disk afresh.
#pragma once

namespace vesk {

// Starts the scan on the current runtime; returns at once. Without a runtime it does nothing.
void start_agent_kinds_warmup();

}  // namespace vesk
