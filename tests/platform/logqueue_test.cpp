#include "platform/logqueue.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/signals.h"
#include "support/log_lines.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

// A pipe of one page (the smallest the kernel allows) whose reading end the test holds, filled
// with lines "#" from the start: the writer is stuck at its first write.
class StuckPipe {
public:
    StuckPipe() {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_ = ends[0];
        write_ = ends[1];
        ::fcntl(write_, F_SETPIPE_SZ, 4096);
        const int flags = ::fcntl(write_, F_GETFL);
        ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
        while (::write(write_, "#\n", 2) == 2) {
        }
        ::fcntl(write_, F_SETFL, flags);
    }
    ~StuckPipe() {
        ::close(write_);
        close_reader();
    }
    int writer() const { return write_; }
    void close_reader() {
        if (read_ >= 0) ::close(read_);
        read_ = -1;
    }
    // Everything that arrives until nothing more comes for `quiet`.
    std::string read_all(std::chrono::milliseconds quiet = 500ms) {
        std::string got;
        for (;;) {
            pollfd ready{read_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) return got;
            char buf[65536];
            const ssize_t n = ::read(read_, buf, sizeof buf);
            if (n <= 0) return got;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int read_ = -1;
    int write_ = -1;
};

using support::numbered;

TEST(LogQueue, AReaderThatStopsReadingCostsLinesNotTime) {
    StuckPipe pipe;
    constexpr int kTexts = 20'000;
    {
        LogQueue queue(pipe.writer(), pipe.writer());
        // Both streams into one pipe, in turn: had a text waited for the reader, this would
        // never end.
        for (int i = 0; i < kTexts; ++i) {
            if (i % 2 == 0) {
                queue.out(numbered(i));
            } else {
                queue.err(numbered(i));
            }
        }
        EXPECT_FALSE(queue.drain(100ms)) << "nothing can be written while the reader stops";
        std::string output = pipe.read_all();
        EXPECT_TRUE(queue.drain(5s));
        output += pipe.read_all(100ms);
        const support::LogReading r = support::walk_log(output);
        EXPECT_TRUE(r.out_of_place.empty()) << r.out_of_place.front();
        EXPECT_EQ(r.next, kTexts) << "each text is written or counted in a report";
        EXPECT_GT(r.dropped, 0u);
        // The drops make one report, or two when the writer took its first texts out of a
        // queue that was full already.
        EXPECT_GE(r.reports, 1u);
        EXPECT_LE(r.reports, 2u);
        // Bounded: past the filling, what the writer held in its hand and what the queue held.
        EXPECT_LE(output.size(), 4096 + 2 * kLogQueueBytes + 64);
    }
}

TEST(LogQueue, AReportStandsWhereTheTextsWereDropped) {
    StuckPipe pipe;
    LogQueue queue(pipe.writer(), pipe.writer(), 1024);
    int i = 0;
    for (; i < 2'000; ++i) queue.out(numbered(i));
    std::string output = pipe.read_all();
    ASSERT_TRUE(queue.drain(5s));
    // The reader keeps up now: nothing more is lost.
    std::thread reader([&] { output += pipe.read_all(1s); });
    for (; i < 2'100; ++i) queue.out(numbered(i));
    ASSERT_TRUE(queue.drain(5s));
    reader.join();
    const support::LogReading r = support::walk_log(output);
    EXPECT_TRUE(r.out_of_place.empty()) << r.out_of_place.front();
    EXPECT_EQ(r.next, 2'100);
    EXPECT_GE(r.reports, 1u);
    EXPECT_LE(r.reports, 2u);
    EXPECT_TRUE(output.ends_with("line 2099\n"));
}

TEST(LogQueue, TheLastLinesAreKeptAndWrittenOnceTheReaderIsBack) {
    StuckPipe pipe;
    LogQueue queue(pipe.writer(), pipe.writer(), 1024);
    for (int i = 0; i < 2'000; ++i) queue.out(numbered(i));
    queue.keep_every_text(true);
    queue.out("\nstopped\n");
    EXPECT_FALSE(queue.drain(200ms));
    std::string output;
    std::thread reader([&] { output = pipe.read_all(1s); });
    EXPECT_TRUE(queue.drain(5s));
    reader.join();
    ASSERT_TRUE(output.ends_with("\n\nstopped\n")) << output.substr(output.size() - 100);
    const support::LogReading r = support::walk_log(output.substr(0, output.size() - 9));
    EXPECT_TRUE(r.out_of_place.empty()) << r.out_of_place.front();
    EXPECT_EQ(r.next, 2'000);
    EXPECT_GE(r.reports, 1u);
}

TEST(LogQueue, AGoneReaderLosesTheTextsButHoldsNothingUp) {
    ignore_broken_pipe_signal();
    StuckPipe pipe;
    LogQueue queue(pipe.writer(), pipe.writer());
    {
        StuckPipe gone;
        LogQueue lost(gone.writer(), gone.writer());
        gone.close_reader();
        for (int i = 0; i < 10'000; ++i) lost.out(numbered(i));
        EXPECT_TRUE(lost.drain(5s)) << "a failed write counts as done";
    }
    queue.out("still here\n");
    std::string output;
    std::thread reader([&] { output = pipe.read_all(1s); });
    EXPECT_TRUE(queue.drain(5s));
    reader.join();
    EXPECT_TRUE(output.ends_with("#\nstill here\n")) << output.substr(output.size() - 20);
}

}  // namespace
}  // namespace vesk::platform
