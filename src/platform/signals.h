// Ctrl-C and the other process signals the program cares about.
#pragma once

#include <cstddef>

#include "async/async.h"

namespace vesk::platform {

// Completes on the next Ctrl-C (SIGINT) or SIGTERM that arrives after the call began. The
// process-wide handler is installed on first use and stays for the life of the process, so
// later interrupts no longer end the process by default. If it cannot be installed, the wait
// never completes (it can still be cancelled). Any number of tasks may wait at once; one
// signal completes them all.
awaitable<void> wait_for_ctrl_c();

// Tasks currently waiting in wait_for_ctrl_c (for tests that must know a wait has begun).
std::size_t ctrl_c_waiters();

// A write to a pipe whose reader has gone fails with EPIPE instead of ending the process.
// Idempotent. Children start with the default action again.
void ignore_broken_pipe_signal();

}  // namespace vesk::platform
