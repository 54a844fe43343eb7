// The log queue written into a pipe whose reading end the test holds (support/stuck_pipe.h):
// texts in order across both streams, drops counted while the reader does not read, the last
// lines kept, and a gone reader holding nothing up. The same cases on Linux and on Windows.
#include "platform/logqueue.h"

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/signals.h"
#include "support/log_lines.h"
#include "support/stuck_pipe.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using support::numbered;
using support::StuckPipe;

// Texts enough to pass what a stuck pipe still takes (on Wine, part of the waiting write) and
// the queue's bound many times over.
constexpr int kManyTexts = 100'000;

TEST(LogQueue, AReaderThatStopsReadingCostsLinesNotTime) {
    StuckPipe pipe;
    constexpr int kTexts = 2 * kManyTexts;
    LogQueue queue(pipe.writer(), pipe.writer());
    // Both streams into one pipe, in turn: had a text waited for the reader, this would never
    // end.
    for (int i = 0; i < kTexts; ++i) {
        if (i % 2 == 0) {
            queue.out(numbered(i));
        } else {
            queue.err(numbered(i));
        }
    }
    EXPECT_FALSE(queue.drain(200ms)) << "nothing can be written while the reader stops";
    const std::size_t held = pipe.waiting();
    EXPECT_GE(held, pipe.filled());
    std::string output = pipe.read_all();
    EXPECT_TRUE(queue.drain(5s));
    output += pipe.read_all(100ms);
    const support::LogReading r = support::walk_log(output);
    EXPECT_TRUE(r.out_of_place.empty()) << r.out_of_place.front();
    EXPECT_EQ(r.next, kTexts) << "each text is written or counted in a report";
    EXPECT_GT(r.dropped, 0u);
    // The drops make one report, or two when the writer took its first texts out of a queue
    // that was full already.
    EXPECT_GE(r.reports, 1u);
    EXPECT_LE(r.reports, 2u);
    // Bounded: what the pipe held, what the writer held in its hand and what the queue held.
    EXPECT_LE(output.size(), held + 2 * kLogQueueBytes + 64);
    std::cout << "the pipe took " << pipe.filled() << " bytes without waiting and held " << held << "; "
              << output.size() << " bytes arrived, " << r.dropped << " of " << kTexts << " texts dropped in "
              << r.reports << " report(s)\n";
}

TEST(LogQueue, AReportStandsWhereTheTextsWereDroppedAndTheLastLinesAreKept) {
    StuckPipe pipe;
    LogQueue queue(pipe.writer(), pipe.writer(), 1024);
    int i = 0;
    for (; i < kManyTexts; ++i) queue.out(numbered(i));
    std::string output = pipe.read_all();
    ASSERT_TRUE(queue.drain(5s));
    // The reader keeps up now: nothing more is lost, and the last lines are kept whatever the
    // bound.
    std::thread reader([&] { output += pipe.read_all(1s); });
    // Fewer bytes than the bound, so none is dropped even if the writer has not started yet.
    for (; i < kManyTexts + 50; ++i) queue.out(numbered(i));
    queue.keep_every_text(true);
    for (; i < kManyTexts + 2'000; ++i) queue.out(numbered(i));
    queue.out("stopped\n");
    ASSERT_TRUE(queue.drain(5s));
    reader.join();
    const std::string last = numbered(kManyTexts + 1'999) + "stopped\n";
    ASSERT_TRUE(output.ends_with(last)) << output.substr(output.size() - 100);
    const support::LogReading r = support::walk_log(output.substr(0, output.size() - 8));
    EXPECT_TRUE(r.out_of_place.empty()) << r.out_of_place.front();
    EXPECT_EQ(r.next, kManyTexts + 2'000);
    EXPECT_GE(r.reports, 1u);
    EXPECT_LE(r.reports, 2u);
}

TEST(LogQueue, TheLastLinesAreKeptAndWrittenOnceTheReaderIsBack) {
    StuckPipe pipe;
    LogQueue queue(pipe.writer(), pipe.writer(), 1024);
    for (int i = 0; i < kManyTexts; ++i) queue.out(numbered(i));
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
    EXPECT_EQ(r.next, kManyTexts);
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
        for (int i = 0; i < kManyTexts; ++i) lost.out(numbered(i));
        EXPECT_TRUE(lost.drain(5s)) << "a failed write counts as done";
    }
    queue.out("still here\n");
    std::string output;
    std::thread reader([&] { output = pipe.read_all(1s); });
    EXPECT_TRUE(queue.drain(5s));
    reader.join();
    EXPECT_EQ(output.size(), pipe.filled() + 11);
    EXPECT_TRUE(output.ends_with("#\nstill here\n")) << output.substr(output.size() - 20);
}

}  // namespace
}  // namespace vesk::platform
