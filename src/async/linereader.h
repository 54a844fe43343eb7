// Reading one line at a time from an asynchronous byte stream without ever holding more than a
// fixed number of bytes of a line, optionally giving up at a deadline. The JSON-lines
// conversations with tavro (the event stream, the pane stream) read through it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "async/async.h"
#include "async/clock.h"
#include "base/result.h"

namespace vesk {

inline constexpr std::size_t kReadBufferBytes = 8192;

// Where a BufferedReader takes its bytes from. Both operations may be called from the task
// that owns the reader only.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads what is there without waiting: some bytes (at most `size`, size > 0), 0 at the end
    // of the input, or none when the source would have to be waited for.
    virtual Result<std::optional<std::size_t>> try_read(char* data, std::size_t size) = 0;
    // Completes once try_read can answer without waiting. A wait that is cancelled (a deadline,
    // an aborted task) loses no bytes.
    virtual awaitable<Result<void>> wait_readable() = 0;
};

// A ByteSource over an Asio stream object that supports non-blocking reads and readiness
// waits (a socket or a stream descriptor). The stream is borrowed and put in non-blocking mode.
template <class Stream>
class StreamByteSource final : public ByteSource {
public:
    explicit StreamByteSource(Stream& stream) : stream_(stream) {}

    Result<std::optional<std::size_t>> try_read(char* data, std::size_t size) override {
        asio::error_code ec;
        stream_.non_blocking(true, ec);
        if (ec) return Error(ec.message());
        std::size_t n = stream_.read_some(asio::buffer(data, size), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return std::optional<std::size_t>();
        if (ec == asio::error::eof) return std::optional<std::size_t>(0);
        if (ec) return asio_error(ec);
        return std::optional<std::size_t>(n);
    }

    awaitable<Result<void>> wait_readable() override {
        auto [ec] = co_await stream_.async_wait(Stream::wait_read,
                                                asio::experimental::as_tuple(use_awaitable));
        co_await rethrow_if_cancelled(ec);
        if (ec) co_return asio_error(ec);
        co_return ok();
    }

private:
    Stream& stream_;
};

// A read buffer of fixed capacity in front of a ByteSource.
class BufferedReader {
public:
    explicit BufferedReader(ByteSource& source, std::size_t capacity = kReadBufferBytes);
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    // The bytes read from the source and not yet consumed.
    std::string_view buffered() const { return {buffer_.get() + begin_, end_ - begin_}; }
    void consume(std::size_t n) { begin_ += n < end_ - begin_ ? n : end_ - begin_; }
    std::size_t capacity() const { return capacity_; }

    enum class Fill { Filled, End, TimedOut };
    // When the buffer is empty, fills it from the source, waiting if needed; `Filled` also
    // when bytes were already there. With a deadline, a source that has nothing to give once
    // the deadline has passed answers TimedOut; bytes already buffered or readable at once
    // come first.
    awaitable<Result<Fill>> fill(std::optional<SteadyTime> deadline, const Clock& clock);

private:
    ByteSource& source_;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The outcome of one read_line_limited call.
struct LineRead {
    enum class Status { Line, TooLong, EndOfInput, Failed, TimedOut };
    Status status = Status::EndOfInput;
    // Line: the bytes of the line with its line feed (the last line of the input may lack it).
    std::string line;
    // Failed: the source's own error.
    std::optional<Error> error;
};

// Reads one line of at most `limit` bytes, the line feed counted. A longer line is consumed up
// to and including its line feed (or to the end of the input) and answered TooLong; the next
// call starts cleanly at the following line. Memory for the line stays within `limit` plus one
// buffer fill, and the bytes of an over-long line are released as soon as the limit is crossed.
// The deadline is looked at only when the reader has nothing to give. An error of the source
// ends the call at once; the bytes collected so far of an unfinished line are lost.
awaitable<LineRead> read_line_limited(BufferedReader& reader, std::size_t limit,
                                      std::optional<SteadyTime> deadline,
                                      const Clock& clock = real_clock());

}  // namespace vesk
