// SIGINT and SIGTERM reach waiting tasks through a self-pipe: the handler only writes a byte
// (async-signal-safe); one listener thread reads it and wakes every waiter.
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/signals_os.h"

namespace vesk::platform {

namespace {

int interrupt_pipe_write = -1;

extern "C" void on_interrupt(int) {
    int saved = errno;
    const char byte = 1;
    // Non-blocking: a full pipe already holds a pending wake-up.
    [[maybe_unused]] auto n = ::write(interrupt_pipe_write, &byte, 1);
    errno = saved;
}

void listen_for_interrupts(int fd) {
    char buf[64];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        wake_ctrl_c_waiters();
    }
}

}  // namespace

bool install_interrupt_source() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    int flags = ::fcntl(fds[1], F_GETFL);
    if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    try {
        std::thread([fd = fds[0]] { listen_for_interrupts(fd); }).detach();
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    interrupt_pipe_write = fds[1];
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

void ignore_broken_pipe_signal() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace vesk::platform
