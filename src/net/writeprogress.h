// How the write a stream has under way moves: the stream's writer marks it on the stream's
// strand as the socket takes bytes; any thread may read it. The gateway's connection cap reads
// it to find the answer that has stalled longest.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

namespace vesk {

class WriteProgress {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A write began, or the socket took bytes of it: it waits from `now` on.
    void moved(TimePoint now) { since_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }
    // No write under way.
    void ended() { since_.store(kNone, std::memory_order_relaxed); }
    // Since when the write under way has taken no byte; none while there is no write.
    std::optional<TimePoint> stalled_since() const {
        const Rep since = since_.load(std::memory_order_relaxed);
        if (since == kNone) return std::nullopt;
        return TimePoint(TimePoint::duration(since));
    }

private:
    using Rep = TimePoint::rep;
    static constexpr Rep kNone = std::numeric_limits<Rep>::min();
    std::atomic<Rep> since_{kNone};
};

}  // namespace vesk
