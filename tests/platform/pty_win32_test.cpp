// Pseudo consoles on Windows: a program's output through the console where a console attaches
// to it, and everywhere the pipes, the reader's stop and idle limits, the writer, resizing, the
// program's exit, the hang-up that ends its job and closes the console, and the end of the
// output that follows.
#include "platform/pty.h"

#include <windows.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "runtime/runtime.h"
#include "support/runtime.h"
#include "support/win32_tests.h"

namespace vesk::platform {
namespace {

using support::under_wine;

using namespace std::chrono_literals;
using Outcome = PtyStream::Outcome;

PtyCommand cmd(const std::string& line) {
    PtyCommand command;
    command.program = "cmd.exe";
    command.args = {"/d", "/c", line};
    command.env = environment_snapshot();
    return command;
}

struct ReadAll {
    std::string out;
    bool ended = false;  // the output ended (rather than the limit passing)
};

// Reads until the end of the output or `limit`, whichever comes first.
awaitable<ReadAll> read_all(PtyStream& reader, std::chrono::milliseconds limit) {
    ReadAll all;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto next = reader.read_some(buf, sizeof buf, false, 200ms);
        Result<PtyStream::Read> read = co_await std::move(next);
        if (!read) {
            ADD_FAILURE() << read.error().text();
            break;
        }
        if (read->outcome == Outcome::End) {
            all.ended = true;
            break;
        }
        if (read->outcome == Outcome::Data) all.out.append(buf, read->size);
    }
    co_return all;
}

struct Ended {
    Result<ExitStatus> status = fail("not reaped");
    bool found_any = true;
};

// The end of the program as a shell session takes it: the exit, then the hang-up (the end of
// its job and the close of the console) on the blocking pool, as closing a console may wait for
// its reader, then the reap.
awaitable<Ended> end_of(PtyChild& child) {
    auto exit = child.exited();
    Result<void> exited = co_await std::move(exit);
    Ended ended;
    if (!exited) {
        ended.status = exited.release_error();
        co_return ended;
    }
    auto hangup = std::make_shared<SessionHangup>(child);
    auto hang_up = spawn_blocking([hangup] { hangup->hang_up(); });
    Result<void> hung_up = co_await std::move(hang_up);
    EXPECT_TRUE(hung_up);
    ended.found_any = hangup->found_any();
    auto wait = hangup->wait(100ms);
    co_await std::move(wait);
    hangup->kill_rest();
    ended.status = child.reap();
    co_return ended;
}

awaitable<PtyStream> make_stream(PtyEnd end) {
    auto ex = co_await asio::this_coro::executor;
    co_return PtyStream(ex, std::move(end));
}

// Every test's streams belong to the runtime's main thread, where block_on runs its body.
class Pty : public support::RuntimeTest {
protected:
    PtyStream stream(Result<PtyEnd> end) {
        EXPECT_TRUE(end.ok()) << end.error().text();
        return rt_->block_on(make_stream(end.ok() ? end.release_value() : PtyEnd()));
    }
};

TEST_F(Pty, TheProgramsOutputComesThroughTheConsoleAndEndsWithIt) {
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    PtyStream reader = stream(pair->master.reader());
    auto child = PtyChild::spawn(pair->slave, cmd("echo vesk-pty-marker"));
    ASSERT_TRUE(child.ok()) << child.error().text();
    pair->slave.reset();
    auto resized = pair->master.resize(30, 100);
    auto body = [&]() -> awaitable<std::tuple<ReadAll, Ended>> {
        using namespace asio::experimental::awaitable_operators;
        auto both = co_await (read_all(reader, 20s) && end_of(*child));
        co_return both;
    };
    auto [all, ended] = rt_->block_on(body());
    ASSERT_TRUE(ended.status.ok()) << ended.status.error().text();
    EXPECT_EQ(ended.status->code, 0);
    EXPECT_FALSE(ended.found_any) << "the job's end leaves nobody to wait for";
    // The console is closed once the program has exited: the output ends.
    EXPECT_TRUE(all.ended);
    EXPECT_FALSE(pair->master.resize(10, 10).ok()) << "the console is closed";
    if (all.out.find("vesk-pty-marker") == std::string::npos && under_wine())
        GTEST_SKIP() << "Wine 8's CreatePseudoConsole answers S_OK and the program starts, but it is not "
                        "attached to it (it writes to the test's own console) and nothing reaches the "
                        "output pipe (measured "
                     << all.out.size() << " bytes); ResizePseudoConsole answers "
                     << (resized.ok() ? std::string("S_OK") : resized.error().text());
    EXPECT_TRUE(resized.ok()) << resized.error().text();
    EXPECT_NE(all.out.find("vesk-pty-marker"), std::string::npos) << all.out;
}

// A stop ends a read that waits, and every later read that heeds it while no byte is ready; a
// read that does not heed it waits on, to its time limit.
TEST_F(Pty, ReaderStopsOnTheSignalAndAfterTheIdleLimit) {
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair.ok());
    PtyStream reader = stream(pair->master.reader());
    auto body = [&]() -> awaitable<std::vector<Outcome>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<Outcome> seen;
        char buf[64];
        // Nothing runs on the console yet: only its own start-up bytes may come, then nothing.
        Outcome outcome = Outcome::Data;
        for (int i = 0; i < 20 && outcome == Outcome::Data; ++i) {
            auto next = reader.read_some(buf, sizeof buf, true, 100ms);
            Result<PtyStream::Read> read = co_await std::move(next);
            EXPECT_TRUE(read.ok()) << read.error().text();
            outcome = read.ok() ? read->outcome : Outcome::End;
        }
        seen.push_back(outcome);
        asio::steady_timer timer(ex);
        timer.expires_after(100ms);
        timer.async_wait([&](const asio::error_code& ec) {
            if (!ec) reader.stop();
        });
        for (bool heed : {true, true, false}) {
            auto next = reader.read_some(buf, sizeof buf, heed, heed ? -1ms : 100ms);
            Result<PtyStream::Read> read = co_await std::move(next);
            EXPECT_TRUE(read.ok()) << read.error().text();
            seen.push_back(read.ok() ? read->outcome : Outcome::End);
        }
        co_return seen;
    };
    const auto seen = rt_->block_on(body());
    EXPECT_EQ(seen, (std::vector<Outcome>{Outcome::Idle, Outcome::Stopped, Outcome::Stopped, Outcome::Idle}));
    // Closed, the stream fails its reads instead of waiting.
    reader.close();
    EXPECT_FALSE(reader.is_open());
    auto closed = [&]() -> awaitable<bool> {
        char buf[8];
        auto next = reader.read_some(buf, sizeof buf);
        Result<PtyStream::Read> read = co_await std::move(next);
        co_return read.ok();
    };
    EXPECT_FALSE(rt_->block_on(closed()));
}

TEST_F(Pty, TheWriterTakesInputUntilTheProgramIsGone) {
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair.ok());
    PtyStream writer = stream(pair->master.writer());
    PtyStream reader = stream(pair->master.reader());
    auto child = PtyChild::spawn(pair->slave, cmd("set /p line= & echo got %line%"));
    ASSERT_TRUE(child.ok()) << child.error().text();
    pair->slave.reset();
    auto write = [&](std::string bytes) -> awaitable<Result<void>> {
        auto writing = writer.write_all(bytes);
        Result<void> done = co_await std::move(writing);
        co_return done;
    };
    auto sent = rt_->block_on(write("typed\r\n"));
    EXPECT_TRUE(sent.ok()) << sent.error().text();
    // Killing ends the program; the hang-up then closes the console and the output ends.
    child->killer().terminate();
    auto body = [&]() -> awaitable<std::tuple<ReadAll, Ended>> {
        using namespace asio::experimental::awaitable_operators;
        auto both = co_await (read_all(reader, 10s) && end_of(*child));
        co_return both;
    };
    auto [all, ended] = rt_->block_on(body());
    ASSERT_TRUE(ended.status.ok()) << ended.status.error().text();
    EXPECT_NE(ended.status->code, 0) << "killed";
    EXPECT_TRUE(all.ended);
    EXPECT_FALSE(pair->master.resize(10, 10).ok()) << "the console is closed";
    EXPECT_FALSE(child->reap().ok()) << "a second reap";
    // Closed, the stream fails its writes.
    writer.close();
    EXPECT_FALSE(rt_->block_on(write("late\r\n")).ok());
}

}  // namespace
}  // namespace vesk::platform
