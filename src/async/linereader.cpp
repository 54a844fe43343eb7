#include "async/linereader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk {

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity)
    : source_(source), capacity_(capacity == 0 ? 1 : capacity), buffer_(new char[capacity_]) {}

awaitable<Result<BufferedReader::Fill>> BufferedReader::fill(std::optional<SteadyTime> deadline,
                                                            const Clock& clock) {
    if (begin_ < end_) co_return Fill::Filled;
    begin_ = end_ = 0;
    for (;;) {
        auto got = source_.try_read(buffer_.get(), capacity_);
        if (!got) co_return got.release_error();
        if (got->has_value()) {
            if (**got == 0) co_return Fill::End;
            end_ = **got;
            co_return Fill::Filled;
        }
        if (!deadline) {
            auto wait = source_.wait_readable();
            auto ready = co_await std::move(wait);
            if (!ready) co_return ready.release_error();
            continue;
        }
        if (clock.now() >= *deadline) co_return Fill::TimedOut;
        auto wait = source_.wait_readable();
        auto race = with_deadline(clock, *deadline, std::move(wait));
        auto ready = co_await std::move(race);
        if (!ready) co_return Fill::TimedOut;
        if (!*ready) co_return ready->release_error();
    }
}

namespace {

// Appends `bytes` to `line`, growing its storage at most to `ceiling` bytes, so a line that is
// about to cross the limit never gets the doubled allocation an append would make.
void append_bounded(std::string& line, std::string_view bytes, std::size_t ceiling) {
    std::size_t need = line.size() + bytes.size();
    if (need > line.capacity()) {
        std::size_t grown = std::min(std::max(line.capacity() * 2, need), std::max(ceiling, need));
        line.reserve(grown);
    }
    line.append(bytes.data(), bytes.size());
}

}  // namespace

awaitable<LineRead> read_line_limited(BufferedReader& reader, std::size_t limit,
                                      std::optional<SteadyTime> deadline, const Clock& clock) {
    using Status = LineRead::Status;
    LineRead out;
    std::string line;
    bool discarding = false;
    // Past the limit the line is dropped, so it never needs more than this.
    const std::size_t ceiling = limit + reader.capacity();
    for (;;) {
        auto filled = reader.fill(deadline, clock);
        auto fill = co_await std::move(filled);
        if (!fill) {
            out.status = Status::Failed;
            out.error = fill.release_error();
            co_return out;
        }
        if (*fill == BufferedReader::Fill::TimedOut) {
            out.status = Status::TimedOut;
            co_return out;
        }
        if (*fill == BufferedReader::Fill::End) {
            if (discarding) {
                out.status = Status::TooLong;
            } else if (!line.empty()) {
                out.status = Status::Line;
                out.line = std::move(line);
            } else {
                out.status = Status::EndOfInput;
            }
            co_return out;
        }
        std::string_view available = reader.buffered();
        const void* feed = std::memchr(available.data(), '\n', available.size());
        std::size_t take = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) -
                                                           available.data()) + 1
                                : available.size();
        if (!discarding) {
            append_bounded(line, available.substr(0, take), ceiling);
            if (line.size() > limit) {
                discarding = true;
                std::string().swap(line);
            }
        }
        reader.consume(take);
        if (!feed) continue;
        if (discarding) {
            out.status = Status::TooLong;
        } else {
            out.status = Status::Line;
            out.line = std::move(line);
        }
        co_return out;
    }
}

}  // namespace vesk
