// The hang-up of a terminal's session on Windows: there are no sessions of processes there; the
// program's job holds everything it started, and ending it is the hang-up. Nobody is left to
// wait for or to kill after it.
#include "platform/ptyjob_win32.h"

namespace vesk::platform {

SessionHangup::SessionHangup(const PtyChild& leader) : leader_(leader.shared_) {}

void SessionHangup::hang_up() {
    if (leader_) leader_->end_session();
}

awaitable<void> SessionHangup::wait(std::chrono::milliseconds) { co_return; }

void SessionHangup::kill_rest() {}

}  // namespace vesk::platform
