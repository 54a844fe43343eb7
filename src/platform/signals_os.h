// What of wait_for_ctrl_c differs per system: the source of the interrupts. The waiters
// themselves are kept in signals.cpp.
#pragma once

namespace vesk::platform {

// Installs the process's interrupt source (POSIX: SIGINT and SIGTERM; Windows: the console's
// Ctrl-C, Ctrl-Break and close events); it calls wake_ctrl_c_waiters for each interrupt, from
// a thread of its own. Called once per process. False when it could not be installed.
bool install_interrupt_source();

// Completes every wait_for_ctrl_c under way. Safe from any thread.
void wake_ctrl_c_waiters();

}  // namespace vesk::platform
