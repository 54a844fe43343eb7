// Ctrl-C reaches waiting tasks through the console's control handler, which the system runs
// on a thread of its own: it wakes every waiter there. Ctrl-Break and the closing of the
// console window are taken the same way as Ctrl-C, so each of them stops the program in order.
#include "platform/signals.h"

#include <windows.h>

#include "platform/signals_os.h"

namespace vesk::platform {

namespace {

// How long the handler holds a closing console open for the program to stop in order; the
// system ends the process itself after about five seconds.
constexpr DWORD kCloseGraceMillis = 10000;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            wake_ctrl_c_waiters();
            return TRUE;
        case CTRL_CLOSE_EVENT:
            // Returning ends the process at once: wait here while the program stops.
            wake_ctrl_c_waiters();
            ::Sleep(kCloseGraceMillis);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

bool install_interrupt_source() { return ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0; }

void ignore_broken_pipe_signal() {
    // Windows has no such signal: a write to a pipe whose reader has gone fails
    // (ERROR_NO_DATA) and nothing else happens.
}

}  // namespace vesk::platform
