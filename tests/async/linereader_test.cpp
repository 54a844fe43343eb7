#include "async/linereader.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "async/taskguard.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Status = LineRead::Status;
using Socket = asio::local::stream_protocol::socket;

std::string status_name(Status s) {
    switch (s) {
        case Status::Line: return "line";
        case Status::TooLong: return "too long";
        case Status::EndOfInput: return "end";
        case Status::Failed: return "failed";
        case Status::TimedOut: return "timed out";
    }
    return "?";
}

// What one call gave: "line:<bytes>" or the status name.
std::string describe(const LineRead& r) {
    if (r.status == Status::Line) return "line:" + r.line;
    if (r.status == Status::Failed) return "failed:" + r.error->text();
    return status_name(r.status);
}

// A connected pair of real Unix sockets: the test writes into `writer` while the reader under
// test reads `reader` through a BufferedReader of the given capacity.
class SocketPairTest : public ::testing::Test {
protected:
    SocketPairTest() : reader_socket_(ctx_), writer_(ctx_) {
        asio::local::connect_pair(reader_socket_, writer_);
    }

    void write(std::string_view bytes) { asio::write(writer_, asio::buffer(bytes.data(), bytes.size())); }
    void close_writer() { writer_.close(); }

    // Runs read_line_limited `calls` times (or until the end of input) and describes each.
    std::vector<std::string> read_lines(std::size_t capacity, std::size_t limit, int calls,
                                        std::optional<SteadyTime> deadline = std::nullopt,
                                        const Clock& clock = real_clock()) {
        StreamByteSource<Socket> source(reader_socket_);
        BufferedReader reader(source, capacity);
        std::vector<std::string> out;
        auto body = [&]() -> awaitable<void> {
            for (int i = 0; i < calls; ++i) {
                auto call = read_line_limited(reader, limit, deadline, clock);
                LineRead r = co_await std::move(call);
                out.push_back(describe(r));
                if (r.status == Status::EndOfInput) break;
            }
        };
        auto task = spawn_on(ctx_.get_executor(), body());
        ctx_.restart();
        ctx_.run_for(30s);
        return out;
    }

    asio::io_context ctx_;
    Socket reader_socket_;
    Socket writer_;
};

TEST_F(SocketPairTest, LinesTooLongLinesAndTheEndWhateverTheBufferSize) {
    struct Case {
        const char* input;
        std::size_t limit;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // Three letters, nine letters, one letter without a line feed.
        {"abc\n123456789\nz", 8, {"line:abc\n", "too long", "line:z", "end"}},
        // Exactly the limit with its line feed, then one byte more.
        {"1234567\n12345678\nok\n", 8, {"line:1234567\n", "too long", "line:ok\n", "end"}},
        // An over-long last line without a line feed.
        {"ab\n123456789", 8, {"line:ab\n", "too long", "end"}},
        // Empty lines are lines of one byte.
        {"\n\nx\n", 8, {"line:\n", "line:\n", "line:x\n", "end"}},
        {"", 8, {"end"}},
        // Several over-long lines in a row, each its own answer.
        {"aaaaaaaaaa\nbbbbbbbbbbbbbbbbbbbbbbbbb\nc\n", 4, {"too long", "too long", "line:c\n", "end"}},
    };
    for (std::size_t capacity : {std::size_t{1}, std::size_t{3}, kReadBufferBytes}) {
        for (const auto& c : cases) {
            asio::local::stream_protocol::socket r(ctx_), w(ctx_);
            asio::local::connect_pair(r, w);
            std::swap(reader_socket_, r);
            std::swap(writer_, w);
            write(c.input);
            close_writer();
            EXPECT_EQ(read_lines(capacity, c.limit, 10), c.expected)
                << "input " << c.input << " capacity " << capacity;
        }
    }
}

TEST_F(SocketPairTest, ALineAlreadyThereIsReturnedEvenPastTheDeadline) {
    write("ready\n");
    VirtualClock clock;
    auto past = clock.now() - 1s;
    EXPECT_EQ(read_lines(kReadBufferBytes, 64, 1, past, clock), std::vector<std::string>{"line:ready\n"});
}

TEST_F(SocketPairTest, TimesOutAtTheDeadlineAndLosesNothingThatComesLater) {
    VirtualClock clock;
    StreamByteSource<Socket> source(reader_socket_);
    BufferedReader reader(source, kReadBufferBytes);
    std::vector<std::string> out;
    auto body = [&]() -> awaitable<void> {
        auto first = read_line_limited(reader, 64, clock.now() + 10s, clock);
        out.push_back(describe(co_await std::move(first)));
        auto second = read_line_limited(reader, 64, clock.now() + 10s, clock);
        out.push_back(describe(co_await std::move(second)));
    };
    write("par");  // part of a line: the first call must wait for the rest
    auto task = spawn_on(ctx_.get_executor(), body());
    auto settle = [&] {
        for (int i = 0; i < 20; ++i) {
            ctx_.restart();
            ctx_.run_for(5ms);
        }
    };
    settle();
    ASSERT_EQ(clock.sleepers(), 1u);
    EXPECT_TRUE(out.empty());
    clock.advance(10s);
    settle();
    ASSERT_EQ(out, std::vector<std::string>{"timed out"});
    // The bytes taken before the time-out went with that call; reading goes on from there.
    write("tial\nnext\n");
    settle();
    EXPECT_EQ(out, (std::vector<std::string>{"timed out", "line:tial\n"}));
}

TEST_F(SocketPairTest, LinesOfMegabytesAroundTheLimit) {
    constexpr std::size_t kLimit = 8 * 1024 * 1024;
    // Written from a thread: the socket buffer holds far less than a line.
    std::thread writer([this] {
        std::string exact(kLimit - 1, 'a');
        exact.push_back('\n');
        write(exact);
        write(std::string(kLimit + 1024 * 1024, 'b'));
        write("\nok\n");
        write(std::string(kLimit * 2, 'c'));  // over-long up to the end of the input
        close_writer();
    });
    StreamByteSource<Socket> source(reader_socket_);
    BufferedReader reader(source, kReadBufferBytes);
    std::vector<LineRead> got;
    auto body = [&]() -> awaitable<void> {
        for (;;) {
            auto call = read_line_limited(reader, kLimit, std::nullopt);
            LineRead r = co_await std::move(call);
            bool end = r.status == Status::EndOfInput;
            got.push_back(std::move(r));
            if (end) break;
        }
    };
    auto task = spawn_on(ctx_.get_executor(), body());
    ctx_.run_for(60s);
    writer.join();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].status, Status::Line);
    EXPECT_EQ(got[0].line.size(), kLimit);
    EXPECT_EQ(got[1].status, Status::TooLong);
    EXPECT_EQ(describe(got[2]), "line:ok\n");
    EXPECT_EQ(got[3].status, Status::TooLong);
    EXPECT_EQ(got[4].status, Status::EndOfInput);
}

// A source that fails after giving some bytes.
class FailingSource final : public ByteSource {
public:
    Result<std::optional<std::size_t>> try_read(char* data, std::size_t size) override {
        if (given_) return Error::from_errno(EIO);
        given_ = true;
        std::string_view part = "half a li";
        std::size_t n = std::min(size, part.size());
        part.copy(data, n);
        return std::optional<std::size_t>(n);
    }
    awaitable<Result<void>> wait_readable() override { co_return ok(); }

private:
    bool given_ = false;
};

TEST(ReadLineLimited, AnErrorOfTheSourceEndsTheCallWithThatError) {
    asio::io_context ctx;
    FailingSource source;
    BufferedReader reader(source, 4);
    std::string outcome;
    auto body = [&]() -> awaitable<void> {
        auto call = read_line_limited(reader, 64, std::nullopt);
        outcome = describe(co_await std::move(call));
    };
    auto task = spawn_on(ctx.get_executor(), body());
    ctx.run();
    EXPECT_EQ(outcome, "failed:Input/output error (os error 5)");
}

}  // namespace
}  // namespace vesk
