// Ctrl-C reaches waiting tasks through the console's control handler, which the system runs
// on a thread of its own: it wakes every waiter there. Ctrl-Break and the closing of the
// console window are taken the same way as Ctrl-C, so each of them stops the program in order.
#include "platform/signals.h"

#include <windows.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace vesk::platform {

namespace {

// How long the handler holds a closing console open for the program to stop in order; the
// system ends the process itself after about five seconds.
constexpr DWORD kCloseGraceMillis = 10000;

BOOL WINAPI on_console_event(DWORD event);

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
    bool install() { return ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0; }

public:
    // Wakes every waiter (on the system's handler thread).
    void wake_all() {
        std::map<std::uint64_t, HandoffSender<bool>> woken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            woken.swap(waiters_);
        }
        for (auto& [id, waiter] : woken) waiter.send(true);
    }

private:
    std::once_flag once_;
    bool installed_ = false;
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, HandoffSender<bool>> waiters_;
};

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            InterruptHub::instance().wake_all();
            return TRUE;
        case CTRL_CLOSE_EVENT:
            // Returning ends the process at once: wait here while the program stops.
            InterruptHub::instance().wake_all();
            ::Sleep(kCloseGraceMillis);
            return TRUE;
        default: return FALSE;
    }
}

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
    // Windows has no such signal: a write to a pipe whose reader has gone fails
    // (ERROR_NO_DATA) and nothing else happens.
}

}  // namespace vesk::platform
