// Every timer and clock reading goes through a Clock, so logic driven by long waits can be
// tested on virtual time. The product always uses real_clock().
//
// The steady time serves timers, windows and rate limits; the system time only times that
// are stored or shown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "async/async.h"

namespace vesk {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual SteadyTime now() const = 0;
    virtual SystemTime system_now() const = 0;
    // Suspends the task until `deadline` has come on this clock (at once when it has).
    // Cancellable like any wait.
    virtual awaitable<void> sleep_until(SteadyTime deadline) const = 0;

protected:
    ~Clock() = default;
};

const Clock& real_clock();

awaitable<void> sleep_for(const Clock& clock, std::chrono::nanoseconds duration);

// Runs `op` until it completes or `deadline` comes on `clock`, whichever is first. The loser
// is cancelled and has unwound (its frame and what it held are gone) when this returns.
// None when the deadline came first.
template <class T>
awaitable<std::optional<T>> with_deadline(const Clock& clock, SteadyTime deadline, awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    auto timer = clock.sleep_until(deadline);
    auto race = std::move(op) || std::move(timer);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(outcome)));
}
// The same for an operation without a value: whether it completed in time.
awaitable<bool> with_deadline(const Clock& clock, SteadyTime deadline, awaitable<void> op);

// with_deadline at `limit` from now.
template <class T>
awaitable<std::optional<T>> with_timeout(const Clock& clock, std::chrono::nanoseconds limit,
                                         awaitable<T> op) {
    SteadyTime deadline = clock.now() + limit;
    auto race = with_deadline(clock, deadline, std::move(op));
    auto result = co_await std::move(race);
    co_return result;
}
awaitable<bool> with_timeout(const Clock& clock, std::chrono::nanoseconds limit, awaitable<void> op);

// Time that moves only when a test says so. Sleepers whose deadline has come wake, in the
// order of their deadlines (then of their sleeps), when `advance` reaches it; each resumes on
// its own executor, so the test then runs its context to let them go on.
class VirtualClock final : public Clock {
public:
    // The steady time starts at an arbitrary fixed point; the system time at `system_start`
    // (by default 2024-01-01 00:00:00 UTC).
    explicit VirtualClock(SystemTime system_start = SystemTime(std::chrono::seconds(1704067200)));
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;
    ~VirtualClock() = default;

    SteadyTime now() const override;
    SystemTime system_now() const override;
    awaitable<void> sleep_until(SteadyTime deadline) const override;

    // Moves both times forward and wakes the sleepers that are due.
    void advance(std::chrono::nanoseconds step);
    // Moves forward to the earliest pending deadline, if there is one; answers whether it did.
    bool advance_to_next_deadline();
    // Tasks asleep on this clock right now.
    std::size_t sleepers() const;

private:
    void wake_due_locked(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::chrono::nanoseconds elapsed_{0};
    SystemTime system_start_;
    mutable std::uint64_t next_id_ = 0;
    using Key = std::pair<SteadyTime, std::uint64_t>;
    mutable std::map<Key, HandoffSender<bool>> sleepers_;
};

}  // namespace vesk
