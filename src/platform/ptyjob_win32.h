// What a pseudo console and the program on it share on Windows, for pty_win32.cpp and
// hangup_win32.cpp only.
#pragma once

// The pseudo console came with Windows 10 1809: its declarations need that version named.
#if !defined(NTDDI_VERSION) || NTDDI_VERSION < 0x0A000006
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006
#endif

#include <windows.h>

#include <memory>
#include <mutex>

#include "platform/pty.h"

namespace vesk::platform {

struct PtyConsole {
    HPCON console = nullptr;
    Fd output;  // read end of the console's output (the streams read duplicates)
    Fd input;   // write end of the console's input
    std::mutex mutex;

    // Closes the console, which ends its output once its last bytes are read. Its own ends of
    // the pipes go first, so the close never waits for a reader that has gone: the console's
    // last writes then fail instead of waiting for room.
    void close();
    ~PtyConsole() { close(); }
};

struct PtyKiller::Shared {
    std::mutex mutex;
    Fd process;
    Fd job;
    int pid = -1;
    bool reaped = false;
    std::shared_ptr<PtyConsole> console;

    // The Windows form of a hang-up: the program's job ends (what the program left running
    // goes with it) and its pseudo console is closed. Blocks while the console's last output
    // waits for its reader.
    void end_session();
};

}  // namespace vesk::platform
