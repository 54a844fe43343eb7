// The tasks waiting for Ctrl-C, portable C++: a table of their handoffs, each woken once by
// the system's interrupt source (signals_os.h).
#include "platform/signals.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/signals_os.h"

namespace vesk::platform {

namespace {

class InterruptHub {
public:
    static InterruptHub& instance() {
        static InterruptHub* hub = new InterruptHub();  // intentionally never destroyed
        return *hub;
    }

    // Installs the interrupt source, once. False when that failed.
    bool ensure_installed() {
        std::call_once(once_, [this] { installed_ = install_interrupt_source(); });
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

    // Wakes every waiter (on the interrupt source's thread).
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

}  // namespace

void wake_ctrl_c_waiters() { InterruptHub::instance().wake_all(); }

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

}  // namespace vesk::platform
