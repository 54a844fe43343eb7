#include "async/clock.h"

#include <asio/steady_timer.hpp>

#include <vector>

namespace vesk {

namespace {

// The fixed origin of virtual steady time; far from zero so that "now minus a window" never
// falls before the clock's epoch.
constexpr auto kVirtualSteadyOrigin = std::chrono::hours(24 * 365);

class RealClock final : public Clock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    SystemTime system_now() const override { return std::chrono::system_clock::now(); }
    awaitable<void> sleep_until(SteadyTime deadline) const override {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, deadline);
        co_await timer.async_wait(use_awaitable);
    }
};

}  // namespace

const Clock& real_clock() {
    static const RealClock clock;
    return clock;
}

awaitable<void> sleep_for(const Clock& clock, std::chrono::nanoseconds duration) {
    SteadyTime deadline = clock.now() + duration;
    co_await clock.sleep_until(deadline);
}

awaitable<bool> with_deadline(const Clock& clock, SteadyTime deadline, awaitable<void> op) {
    using namespace asio::experimental::awaitable_operators;
    auto timer = clock.sleep_until(deadline);
    auto race = std::move(op) || std::move(timer);
    auto outcome = co_await std::move(race);
    co_return outcome.index() == 0;
}

awaitable<bool> with_timeout(const Clock& clock, std::chrono::nanoseconds limit, awaitable<void> op) {
    SteadyTime deadline = clock.now() + limit;
    auto race = with_deadline(clock, deadline, std::move(op));
    bool done = co_await std::move(race);
    co_return done;
}

VirtualClock::VirtualClock(SystemTime system_start) : system_start_(system_start) {}

SteadyTime VirtualClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return SteadyTime(kVirtualSteadyOrigin) + elapsed_;
}

SystemTime VirtualClock::system_now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return system_start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

awaitable<void> VirtualClock::sleep_until(SteadyTime deadline) const {
    auto ex = co_await asio::this_coro::executor;
    Handoff<bool> woken(ex);
    Key key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (deadline <= SteadyTime(kVirtualSteadyOrigin) + elapsed_) co_return;
        key = Key(deadline, ++next_id_);
        sleepers_.emplace(key, woken.sender());
    }
    struct Leave {
        const VirtualClock& clock;
        Key key;
        ~Leave() {
            std::lock_guard<std::mutex> lock(clock.mutex_);
            clock.sleepers_.erase(key);
        }
    };
    Leave leave{*this, key};
    auto got = co_await woken.wait();
    (void)got;
}

void VirtualClock::advance(std::chrono::nanoseconds step) {
    std::unique_lock<std::mutex> lock(mutex_);
    elapsed_ += step;
    wake_due_locked(lock);
}

bool VirtualClock::advance_to_next_deadline() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (sleepers_.empty()) return false;
    auto next = sleepers_.begin()->first.first;
    auto current = SteadyTime(kVirtualSteadyOrigin) + elapsed_;
    if (next > current) elapsed_ += next - current;
    wake_due_locked(lock);
    return true;
}

std::size_t VirtualClock::sleepers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleepers_.size();
}

void VirtualClock::wake_due_locked(std::unique_lock<std::mutex>& lock) {
    auto current = SteadyTime(kVirtualSteadyOrigin) + elapsed_;
    std::vector<HandoffSender<bool>> due;
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= current) {
        due.push_back(std::move(sleepers_.begin()->second));
        sleepers_.erase(sleepers_.begin());
    }
    lock.unlock();
    for (auto& sleeper : due) sleeper.send(true);
}

}  // namespace vesk
