// Closes a stream when a time limit runs out, which ends whatever read or write is pending on
// it with an error: one timer, armed for one wait at a time. Arming costs a timer reset, not a
// task, so it suits a wait per piece of a long answer. Every call, and the destructor, runs on
// the stream's strand; a firing that comes after the wait was disarmed does nothing. The
// stream must outlive the watchdog.
#pragma once

#include <chrono>
#include <memory>

#include "net/bytestream.h"

namespace vesk {

class StreamWatchdog {
public:
    explicit StreamWatchdog(ByteStream& stream);
    ~StreamWatchdog();
    StreamWatchdog(const StreamWatchdog&) = delete;
    StreamWatchdog& operator=(const StreamWatchdog&) = delete;

    void arm(std::chrono::nanoseconds limit);
    void disarm();
    // Whether a limit ran out and the stream was closed.
    bool fired() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace vesk
