// The hang-up of a terminal's session on Windows: there are no sessions of processes there; a
// program's job is what ends everything it started (PtyChild::wait_and_reap ends it).
#include "platform/pty.h"

namespace vesk::platform {

void hang_up_session(int, std::chrono::milliseconds) {}

}  // namespace vesk::platform
