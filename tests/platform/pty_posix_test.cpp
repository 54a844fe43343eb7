// The pseudo-terminal layer with real programs.
#include "platform/pty.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>

#include "platform/process.h"
#include "support/proc.h"
#include "support/runtime.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangupGrace = 2000ms;

using support::process_alive;

// The numbers the program printed, one per line, up to the end of its output.
std::vector<int> printed_pids(const std::string& out) {
    std::vector<int> pids;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) pids.push_back(std::stoi(line));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return pids;
}

// Reads everything up to the end of the output (every slave descriptor closed).
awaitable<std::string> read_all(PtyStream& reader) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto next = reader.read_some(buf, sizeof buf, false);
        Result<PtyStream::Read> r = co_await std::move(next);
        if (!r || r->outcome != PtyStream::Outcome::Data) co_return out;
        out.append(buf, r->size);
    }
}

// Reads until `done` holds for what came, or the output ends or idles for 10 s.
template <class Done>
awaitable<std::string> read_until(PtyStream& reader, Done done) {
    std::string out;
    char buf[4096];
    while (!done(out)) {
        auto next = reader.read_some(buf, sizeof buf, false, 10000ms);
        Result<PtyStream::Read> r = co_await std::move(next);
        if (!r || r->outcome != PtyStream::Outcome::Data) break;
        out.append(buf, r->size);
    }
    co_return out;
}

struct Ended {
    Result<ExitStatus> status = fail("not reaped");
    bool found_any = false;  // the hang-up found members of the session
};

// The end of the program as a shell session takes it: the exit, the hang-up of the session
// (with `grace` for what is left, then it is killed), the reap.
awaitable<Ended> end_of(PtyChild& child, std::chrono::milliseconds grace = kHangupGrace) {
    auto exit = child.exited();
    Result<void> exited = co_await std::move(exit);
    Ended ended;
    if (!exited) {
        ended.status = exited.release_error();
        co_return ended;
    }
    SessionHangup hangup(child);
    hangup.hang_up();
    ended.found_any = hangup.found_any();
    if (ended.found_any) {
        auto wait = hangup.wait(grace);
        co_await std::move(wait);
        hangup.kill_rest();
    }
    ended.status = child.reap();
    co_return ended;
}

struct Started {
    PtyPair pair;
    PtyStream reader;
    PtyChild child;
};

// Every test's streams belong to the runtime's main thread, where block_on runs its body.
class PtyPosix : public support::RuntimeTest {
protected:
    Started run(std::vector<std::string> args, std::uint16_t rows = 24, std::uint16_t cols = 80,
                std::string cwd = "") {
        return rt_->block_on(start(std::move(args), rows, cols, std::move(cwd)));
    }
    PtyStream stream(PtyEnd end) { return rt_->block_on(make_stream(std::move(end))); }
    std::string read_all(PtyStream& reader) { return rt_->block_on(platform::read_all(reader)); }
    Ended end_of(PtyChild& child) { return rt_->block_on(platform::end_of(child)); }

private:
    static awaitable<Started> start(std::vector<std::string> args, std::uint16_t rows, std::uint16_t cols,
                                    std::string cwd) {
        auto ex = co_await asio::this_coro::executor;
        auto pair = open_pty(rows, cols);
        EXPECT_TRUE(pair);
        PtyCommand command{"/bin/sh", std::move(args), std::move(cwd), environment_snapshot()};
        auto child = PtyChild::spawn(pair->slave, command);
        EXPECT_TRUE(child) << child.error().text();
        pair->slave.reset();
        auto reader = pair->master.reader();
        EXPECT_TRUE(reader);
        co_return Started{std::move(*pair), PtyStream(ex, std::move(*reader)), std::move(*child)};
    }
    static awaitable<PtyStream> make_stream(PtyEnd end) {
        auto ex = co_await asio::this_coro::executor;
        co_return PtyStream(ex, std::move(end));
    }
};

TEST_F(PtyPosix, ChildOwnsItsSessionAndTerminalAtTheSizeAsked) {
    auto s = run({"-c",
                  "stty size; python3 -c 'import os, sys; s = int(sys.argv[1]); "
                  "print(os.getsid(0) == s, os.tcgetpgrp(0) == os.getpgid(s), os.isatty(1), "
                  "os.isatty(2))' $$"},
                 33, 111);
    auto out = read_all(s.reader);
    EXPECT_EQ(out, "33 111\r\nTrue True True True\r\n");
    auto ended = end_of(s.child);
    ASSERT_TRUE(ended.status);
    EXPECT_EQ(ended.status->code, 0);
    EXPECT_FALSE(ended.found_any) << "a plain shell leaves nobody in its session";
}

// A descriptor this process holds without close-on-exec (one that another thread opened
// carelessly, a socket Asio made) never reaches the program: it sees its terminal only.
TEST_F(PtyPosix, TheProgramInheritsOnlyItsTerminal) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);  // no O_CLOEXEC on purpose
    Fd read_end(raw[0]);
    Fd write_end(raw[1]);
    ASSERT_EQ(::fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC, 0);
    // ls lists the shell's descriptors from a process of its own, so its own do not count.
    auto s = run({"-c", "ls /proc/$$/fd | sed 's/^/fd /'; true"});
    const std::string out = read_all(s.reader);
    EXPECT_TRUE(end_of(s.child).status);
    std::vector<std::string> fds;
    for (std::size_t at = out.find("fd "); at != std::string::npos; at = out.find("fd ", at + 1)) {
        fds.push_back(out.substr(at + 3, out.find('\r', at) - at - 3));
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << out;
    // Still inheritable here: only the program's copies were marked.
    EXPECT_EQ(::fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(PtyPosix, ResizeReachesTheProgram) {
    auto s = run({"-c", "trap 'stty size' WINCH; echo ready; read x"});
    std::string out = rt_->block_on(
        read_until(s.reader, [](const std::string& got) { return got.find("ready") != std::string::npos; }));
    ASSERT_NE(out.find("ready"), std::string::npos) << out;
    ASSERT_TRUE(s.pair.master.resize(40, 120));
    auto writer_end = s.pair.master.writer();
    ASSERT_TRUE(writer_end);
    PtyStream writer = stream(std::move(*writer_end));
    auto write = [&]() -> awaitable<Result<void>> {
        auto writing = writer.write_all("\n");
        Result<void> done = co_await std::move(writing);
        co_return done;
    };
    ASSERT_TRUE(rt_->block_on(write()));
    out = read_all(s.reader);
    EXPECT_NE(out.find("40 120\r\n"), std::string::npos) << out;
    EXPECT_TRUE(end_of(s.child).status);
}

TEST_F(PtyPosix, SpawnFailuresAreTheirErrno) {
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair);
    struct Case {
        PtyCommand command;
        int errno_value;
    };
    const Case cases[] = {
        {{"/nonexistent/program", {}, "", {}}, ENOENT},
        {{"no-such-program-anywhere", {}, "", {}}, ENOENT},
        {{"/bin/sh", {}, "/nonexistent/folder", {}}, ENOENT},
        {{"/etc/passwd", {}, "", {}}, EACCES},
    };
    for (const auto& c : cases) {
        auto child = PtyChild::spawn(pair->slave, c.command);
        ASSERT_FALSE(child) << c.command.program;
        EXPECT_EQ(child.error().os_code(), c.errno_value) << child.error().text();
    }
}

TEST_F(PtyPosix, TheEndKillsTheRestOfTheSessionAndKillersStopAtTheReap) {
    auto s = run({"-c", "sleep 1000 & echo $!"});
    auto killer = s.child.killer();
    auto ended = end_of(s.child);
    ASSERT_TRUE(ended.status);
    // The background sleep went with the session, so the terminal's output ended.
    auto out = read_all(s.reader);
    EXPECT_FALSE(out.empty());
    killer.terminate();  // reaped: nothing is signalled
    EXPECT_NE(::kill(s.child.pid(), 0), 0);
    EXPECT_FALSE(s.child.reap()) << "a second reap";
}

// A shell with job control puts each background job in a process group of its own; its end
// hangs the whole session up: running jobs, a job stopped with SIGSTOP, a job that ignores
// SIGHUP (killed after the grace), and what a subshell left behind. A process that left the
// session with setsid stays.
TEST_F(PtyPosix, TheEndOfTheProgramHangsItsWholeSessionUp) {
    auto s = run({"-c",
                  "set -m; sleep 1000 & echo $!; sleep 1000 & kill -STOP $!; echo $!; "
                  "sh -c 'trap \"\" HUP; exec sleep 1000' & echo $!; "
                  "(sleep 1000 & echo $!); "
                  "setsid sh -c 'echo left $$; exec sleep 1000 </dev/null >/dev/null 2>&1' & sleep 0.3"});
    const std::string out = rt_->block_on(read_until(s.reader, [](const std::string& got) {
        const auto left = got.find("left ");
        return left != std::string::npos && got.find('\n', left) != std::string::npos;
    }));
    ASSERT_NE(out.find("left "), std::string::npos) << out;
    const std::vector<int> jobs = printed_pids(out);
    ASSERT_EQ(jobs.size(), 4u) << out;
    const int left = std::stoi(out.substr(out.find("left ") + 5));
    // Whatever the outcome, nothing of this test stays behind; pidfds taken now, while the
    // numbers surely name these processes, never hit a process that reuses one later.
    struct Cleanup {
        std::vector<int> pidfds;
        ~Cleanup() {
            for (int fd : pidfds) {
                ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                ::close(fd);
            }
        }
    } cleanup;
    for (int pid : jobs) cleanup.pidfds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    cleanup.pidfds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, left, 0)));
    for (int pid : jobs) EXPECT_TRUE(process_alive(pid)) << pid;
    ASSERT_TRUE(process_alive(left));

    const auto started = std::chrono::steady_clock::now();
    auto ended = end_of(s.child);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ended.status);
    EXPECT_TRUE(ended.found_any);
    for (int pid : jobs) EXPECT_FALSE(process_alive(pid)) << pid << " outlived its session";
    // The one that ignored the hang-up was killed once the grace had passed.
    EXPECT_GE(took, kHangupGrace);
    EXPECT_TRUE(process_alive(left)) << "a process that left the session was hit";
}

TEST_F(PtyPosix, TerminateKillsTheGroup) {
    auto s = run({"-c", "sleep 1000 & sleep 1000"});
    s.child.killer().terminate();
    auto ended = end_of(s.child);
    ASSERT_TRUE(ended.status);
    EXPECT_EQ(ended.status->signal, SIGKILL);
    read_all(s.reader);  // ends: nobody holds the terminal any more
}

// A stop ends a read that waits, and every later read that heeds it once no byte is ready;
// bytes that are ready come first. A read that does not heed it waits on, to its time limit.
// Closing a stream ends a write that waits for room.
TEST_F(PtyPosix, StopEndsWaitingReadsAfterTheBytesReadyAndCloseEndsWrites) {
    auto s = run({"-c", "stty -icanon -echo; echo ready; read x; echo hello; sleep 1000"});
    std::string out = rt_->block_on(
        read_until(s.reader, [](const std::string& got) { return got.find("ready") != std::string::npos; }));
    ASSERT_NE(out.find("ready"), std::string::npos) << out;
    auto writer_end = s.pair.master.writer();
    ASSERT_TRUE(writer_end);
    PtyStream writer = stream(std::move(*writer_end));
    using Outcome = PtyStream::Outcome;
    struct Seen {
        std::vector<Outcome> outcomes;
        std::string bytes;
        bool write_failed = false;
    };
    auto body = [&]() -> awaitable<Seen> {
        auto ex = co_await asio::this_coro::executor;
        Seen seen;
        char buf[64];
        // A read that waits ends at the stop.
        asio::steady_timer timer(ex);
        timer.expires_after(50ms);
        timer.async_wait([&](const asio::error_code& ec) {
            if (!ec) s.reader.stop();
        });
        auto first = s.reader.read_some(buf, sizeof buf);
        Result<PtyStream::Read> stopped = co_await std::move(first);
        seen.outcomes.push_back(stopped ? stopped->outcome : Outcome::End);
        // Bytes the program writes after the stop are read before the next Stopped.
        auto line = writer.write_all("\n");
        Result<void> sent = co_await std::move(line);
        EXPECT_TRUE(sent);
        pollfd ready{s.pair.master.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&ready, 1, 10000), 1) << "no output after the input";
        for (;;) {
            auto next = s.reader.read_some(buf, sizeof buf);
            Result<PtyStream::Read> r = co_await std::move(next);
            seen.outcomes.push_back(r ? r->outcome : Outcome::End);
            if (!r || r->outcome != Outcome::Data) break;
            seen.bytes.append(buf, r->size);
        }
        auto unheeded = s.reader.read_some(buf, sizeof buf, false, 10ms);
        Result<PtyStream::Read> idle = co_await std::move(unheeded);
        seen.outcomes.push_back(idle ? idle->outcome : Outcome::End);
        // Nobody reads the terminal's input now, so a large write fills it and waits; closing
        // the stream ends it.
        timer.expires_after(50ms);
        timer.async_wait([&](const asio::error_code& ec) {
            if (!ec) writer.close();
        });
        const std::string lots(1 << 20, 'x');
        auto flood = writer.write_all(lots);
        Result<void> flooded = co_await std::move(flood);
        seen.write_failed = !flooded;
        co_return seen;
    };
    const Seen seen = rt_->block_on(body());
    ASSERT_GE(seen.outcomes.size(), 4u);
    EXPECT_EQ(seen.outcomes.front(), Outcome::Stopped);
    EXPECT_EQ(seen.bytes, "hello\r\n");
    for (std::size_t i = 1; i + 2 < seen.outcomes.size(); ++i) EXPECT_EQ(seen.outcomes[i], Outcome::Data);
    EXPECT_EQ(seen.outcomes[seen.outcomes.size() - 2], Outcome::Stopped);
    EXPECT_EQ(seen.outcomes.back(), Outcome::Idle);
    EXPECT_TRUE(seen.write_failed);
    EXPECT_FALSE(writer.is_open());
    s.child.killer().terminate();
    EXPECT_TRUE(end_of(s.child).status);
}

TEST_F(PtyPosix, DroppedChildIsKilledAndReaped) {
    int pid;
    {
        auto s = run({"-c", "sleep 1000"});
        pid = s.child.pid();
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace vesk::platform
