// The log queue on Windows, written with WriteFile into an anonymous pipe whose reading end
// the test holds: texts in order across both streams, drops counted while the reader does not
// read, the last lines kept, and a gone reader holding nothing up.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/logqueue.h"
#include "support/log_lines.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using support::numbered;

// An anonymous pipe asked for a buffer of one page, full (Wine 8 takes those 4096 bytes without
// waiting, then about 32 KiB more of a write that waits); its writing end as a C runtime descriptor (what the queue takes), its reading end read by the
// test alone.
class Pipe {
public:
    Pipe() {
        HANDLE write = nullptr;
        EXPECT_TRUE(::CreatePipe(&read_, &write, nullptr, 4096)) << ::GetLastError();
        // Filled with lines "#" from the start, written without waiting: the writer is stuck at
        // its first write.
        DWORD mode = PIPE_NOWAIT;
        EXPECT_TRUE(::SetNamedPipeHandleState(write, &mode, nullptr, nullptr)) << ::GetLastError();
        DWORD n = 0;
        while (::WriteFile(write, "#\n", 2, &n, nullptr) && n == 2) filled_ += 2;
        mode = PIPE_WAIT;
        EXPECT_TRUE(::SetNamedPipeHandleState(write, &mode, nullptr, nullptr)) << ::GetLastError();
        EXPECT_GT(filled_, 0u);
        fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | _O_BINARY);
        EXPECT_GE(fd_, 0);
    }
    ~Pipe() {
        if (fd_ >= 0) ::_close(fd_);
        close_reader();
    }
    int writer() const { return fd_; }
    // The bytes of filling, which is what the pipe holds.
    std::size_t filled() const { return filled_; }
    void close_reader() {
        if (read_ != nullptr) ::CloseHandle(read_);
        read_ = nullptr;
    }
    // The bytes waiting in the pipe, unread.
    DWORD waiting() const {
        DWORD available = 0;
        ::PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr);
        return available;
    }
    // Everything that arrives until nothing more comes for `quiet`.
    std::string read_all(std::chrono::milliseconds quiet = 500ms) {
        std::string got;
        auto last = std::chrono::steady_clock::now();
        for (;;) {
            const DWORD available = waiting();
            if (available == 0) {
                if (std::chrono::steady_clock::now() - last > quiet) return got;
                ::Sleep(5);
                continue;
            }
            std::string buf(available, '\0');
            DWORD n = 0;
            if (!::ReadFile(read_, buf.data(), available, &n, nullptr)) return got;
            got.append(buf.data(), n);
            last = std::chrono::steady_clock::now();
        }
    }

private:
    HANDLE read_ = nullptr;
    int fd_ = -1;
    std::size_t filled_ = 0;
};

TEST(LogQueue, AReaderThatDoesNotReadCostsLinesNotTime) {
    Pipe pipe;
    constexpr int kTexts = 200'000;
    LogQueue queue(pipe.writer(), pipe.writer());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTexts; ++i) {
        if (i % 2 == 0) {
            queue.out(numbered(i));
        } else {
            queue.err(numbered(i));
        }
    }
    const auto queued_in = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(queue.drain(200ms)) << "nothing can be written while the reader does not read";
    const DWORD held = pipe.waiting();
    // Wine's pipe takes a part of the writer's waiting write beyond what it took without waiting.
    EXPECT_GE(held, pipe.filled());
    std::string output = pipe.read_all();
    EXPECT_TRUE(queue.drain(5s));
    output += pipe.read_all(100ms);
    const support::LogReading r = support::walk_log(output);
    EXPECT_TRUE(r.out_of_place.empty()) << r.out_of_place.front();
    EXPECT_EQ(r.next, kTexts) << "each text is written or counted in a report";
    EXPECT_GT(r.dropped, 0u);
    EXPECT_GE(r.reports, 1u);
    EXPECT_LE(r.reports, 2u);
    // Bounded: what the pipe held, what the writer held in its hand and what the queue held.
    EXPECT_LE(output.size(), held + 2 * kLogQueueBytes + 64);
    std::cout << "the pipe took " << pipe.filled() << " bytes without waiting and held " << held << "; " << output.size() << " bytes arrived, "
              << r.dropped << " of " << kTexts << " texts dropped in " << r.reports << " report(s); queued in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(queued_in).count() << " ms\n";
}

TEST(LogQueue, AReportStandsWhereTheTextsWereDroppedAndTheLastLinesAreKept) {
    Pipe pipe;
    LogQueue queue(pipe.writer(), pipe.writer(), 1024);
    int i = 0;
    for (; i < 100'000; ++i) queue.out(numbered(i));
    std::string output = pipe.read_all();
    ASSERT_TRUE(queue.drain(5s));
    // The reader keeps up now: nothing more is lost, and the last lines are kept whatever the bound.
    std::thread reader([&] { output += pipe.read_all(1s); });
    // Fewer bytes than the bound, so none is dropped even if the writer has not started yet.
    for (; i < 100'050; ++i) queue.out(numbered(i));
    queue.keep_every_text(true);
    for (; i < 102'000; ++i) queue.out(numbered(i));
    queue.out("stopped\n");
    ASSERT_TRUE(queue.drain(5s));
    reader.join();
    ASSERT_TRUE(output.ends_with("line 101999\nstopped\n")) << output.substr(output.size() - 100);
    const support::LogReading r = support::walk_log(output.substr(0, output.size() - 8));
    EXPECT_TRUE(r.out_of_place.empty()) << r.out_of_place.front();
    EXPECT_EQ(r.next, 102'000);
    EXPECT_GE(r.reports, 1u);
    EXPECT_LE(r.reports, 2u);
}

TEST(LogQueue, AGoneReaderLosesTheTextsButHoldsNothingUp) {
    Pipe pipe;
    LogQueue queue(pipe.writer(), pipe.writer());
    {
        Pipe gone;
        LogQueue lost(gone.writer(), gone.writer());
        gone.close_reader();
        for (int i = 0; i < 100'000; ++i) lost.out(numbered(i));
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
