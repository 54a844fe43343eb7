// The stream watchdog; see streamwatchdog.h.
#include "net/streamwatchdog.h"

#include <asio/steady_timer.hpp>

#include <cstdint>

namespace vesk {

struct StreamWatchdog::Shared {
    explicit Shared(ByteStream& s) : timer(s.executor()), stream(&s) {}
    asio::steady_timer timer;
    ByteStream* stream;  // null once the watchdog is gone
    std::uint64_t phase = 0;
    bool fired = false;
};

StreamWatchdog::StreamWatchdog(ByteStream& stream) : shared_(std::make_shared<Shared>(stream)) {}

StreamWatchdog::~StreamWatchdog() {
    disarm();
    shared_->stream = nullptr;
}

void StreamWatchdog::arm(std::chrono::nanoseconds limit) {
    const std::uint64_t phase = ++shared_->phase;
    shared_->timer.expires_after(limit);
    shared_->timer.async_wait([shared = shared_, phase](const asio::error_code& ec) {
        if (ec || shared->phase != phase || shared->stream == nullptr) return;
        shared->fired = true;
        shared->stream->close();
    });
}

void StreamWatchdog::disarm() {
    ++shared_->phase;
    shared_->timer.cancel();
}

bool StreamWatchdog::fired() const { return shared_->fired; }

}  // namespace vesk
