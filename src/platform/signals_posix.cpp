// SIGINT and SIGTERM reach waiting tasks through a self-pipe: the handler only writes a byte
// (async-signal-safe); one listener thread reads it and wakes every waiter.
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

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

class InterruptHub {
public:
    static InterruptHub& instance() {
        static InterruptHub* hub = new InterruptHub();  // intentionally never destroyed
        return *hub;
    }

    // Installs the handler and starts the listener, once. False when that failed.
    bool ensure_installed() {
        std::call_once(once_, [this] { installed_ = install(); });
        return installed_;
    }

    std::uint64_t add(HandoffSender<bool> waiter) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto id = ++next_id_;
        waiters_.emplace(id, std::move(waiter));
        return id;
    }
    void remove(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        waiters_.erase(id);
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiters_.size();
    }

private:
    bool install() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        int flags = ::fcntl(fds[1], F_GETFL);
        if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        try {
            std::thread([this, fd = fds[0]] { listen(fd); }).detach();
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
        return ::sigaction(SIGINT, &action, nullptr) == 0 &&
               ::sigaction(SIGTERM, &action, nullptr) == 0;
    }

    void listen(int fd) {
        char buf[64];
        for (;;) {
            auto n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::map<std::uint64_t, HandoffSender<bool>> woken;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                woken.swap(waiters_);
            }
            for (auto& [id, waiter] : woken) waiter.send(true);
        }
    }

    std::once_flag once_;
    bool installed_ = false;
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, HandoffSender<bool>> waiters_;
};

}  // namespace

awaitable<void> wait_for_ctrl_c() {
    auto ex = co_await asio::this_coro::executor;
    Handoff<bool> interrupted(ex);
    auto& hub = InterruptHub::instance();
    if (!hub.ensure_installed()) {
        auto never = interrupted.sender();  // kept, so the wait below never ends by itself
        auto none = co_await interrupted.wait();
        (void)none;
        co_return;
    }
    struct Registration {
        InterruptHub& hub;
        std::uint64_t id;
        ~Registration() { hub.remove(id); }
    };
    Registration registration{hub, hub.add(interrupted.sender())};
    auto got = co_await interrupted.wait();
    (void)got;
}

std::size_t ctrl_c_waiters() { return InterruptHub::instance().count(); }

void ignore_broken_pipe_signal() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace vesk::platform
