// The pseudo-terminal layer with real programs.
#include "platform/pty.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/proc.h"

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
std::string read_all(PtyEnd& end) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto r = end.read_some(buf, sizeof buf, nullptr);
        if (!r || r->outcome != PtyEnd::Outcome::Data) return out;
        out.append(buf, r->size);
    }
}

struct Started {
    PtyPair pair;
    PtyEnd reader;
    PtyChild child;
};

Started run(std::vector<std::string> args, std::uint16_t rows = 24, std::uint16_t cols = 80,
            std::string cwd = "") {
    auto pair = open_pty(rows, cols);
    EXPECT_TRUE(pair);
    PtyCommand command{"/bin/sh", std::move(args), std::move(cwd), environment_snapshot()};
    auto child = PtyChild::spawn(pair->slave, command);
    EXPECT_TRUE(child) << child.error().text();
    pair->slave.reset();
    auto reader = pair->master.reader();
    EXPECT_TRUE(reader);
    return Started{std::move(*pair), std::move(*reader), std::move(*child)};
}

TEST(PtyPosix, ChildOwnsItsSessionAndTerminalAtTheSizeAsked) {
    auto s = run({"-c",
                  "stty size; python3 -c 'import os, sys; s = int(sys.argv[1]); "
                  "print(os.getsid(0) == s, os.tcgetpgrp(0) == os.getpgid(s), os.isatty(1), "
                  "os.isatty(2))' $$"},
                 33, 111);
    auto out = read_all(s.reader);
    EXPECT_EQ(out, "33 111\r\nTrue True True True\r\n");
    auto status = s.child.wait_and_reap(kHangupGrace);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

// A descriptor this process holds without close-on-exec (one that another thread opened
// carelessly, a socket Asio made) never reaches the program: it sees its terminal only.
TEST(PtyPosix, TheProgramInheritsOnlyItsTerminal) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);  // no O_CLOEXEC on purpose
    Fd read_end(raw[0]);
    Fd write_end(raw[1]);
    ASSERT_EQ(::fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC, 0);
    // ls lists the shell's descriptors from a process of its own, so its own do not count.
    auto s = run({"-c", "ls /proc/$$/fd | sed 's/^/fd /'; true"});
    const std::string out = read_all(s.reader);
    EXPECT_TRUE(s.child.wait_and_reap(kHangupGrace));
    std::vector<std::string> fds;
    for (std::size_t at = out.find("fd "); at != std::string::npos; at = out.find("fd ", at + 1)) {
        fds.push_back(out.substr(at + 3, out.find('\r', at) - at - 3));
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << out;
    // Still inheritable here: only the program's copies were marked.
    EXPECT_EQ(::fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(PtyPosix, ResizeReachesTheProgram) {
    auto s = run({"-c", "trap 'stty size' WINCH; echo ready; read x"});
    std::string out;
    char buf[256];
    while (out.find("ready") == std::string::npos) {
        auto r = s.reader.read_some(buf, sizeof buf, nullptr);
        ASSERT_TRUE(r && r->outcome == PtyEnd::Outcome::Data);
        out.append(buf, r->size);
    }
    ASSERT_TRUE(s.pair.master.resize(40, 120));
    auto writer = s.pair.master.writer();
    ASSERT_TRUE(writer);
    auto stop = PtyStop::create();
    ASSERT_TRUE(stop);
    ASSERT_TRUE(writer->write_all("\n", *stop));
    out = read_all(s.reader);
    EXPECT_NE(out.find("40 120\r\n"), std::string::npos) << out;
    EXPECT_TRUE(s.child.wait_and_reap(kHangupGrace));
}

TEST(PtyPosix, SpawnFailuresAreTheirErrno) {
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

TEST(PtyPosix, WaitKillsTheRestOfTheGroupAndKillersStopAtTheReap) {
    auto s = run({"-c", "sleep 1000 & echo $!"});
    auto killer = s.child.killer();
    auto status = s.child.wait_and_reap(kHangupGrace);
    ASSERT_TRUE(status);
    // The background sleep went with the group, so the terminal's output ended.
    auto out = read_all(s.reader);
    EXPECT_FALSE(out.empty());
    killer.terminate();  // reaped: nothing is signalled
    EXPECT_NE(::kill(s.child.pid(), 0), 0);
}

// A shell with job control puts each background job in a process group of its own; its end
// hangs the whole session up: running jobs, a job stopped with SIGSTOP, a job that ignores
// SIGHUP (killed after the grace), and what a subshell left behind. A process that left the
// session with setsid stays.
TEST(PtyPosix, TheEndOfTheProgramHangsItsWholeSessionUp) {
    auto s = run({"-c",
                  "set -m; sleep 1000 & echo $!; sleep 1000 & kill -STOP $!; echo $!; "
                  "sh -c 'trap \"\" HUP; exec sleep 1000' & echo $!; "
                  "(sleep 1000 & echo $!); "
                  "setsid sh -c 'echo left $$; exec sleep 1000 </dev/null >/dev/null 2>&1' & sleep 0.3"});
    std::string out;
    char buf[4096];
    while (out.find("left ") == std::string::npos || out.find('\n', out.find("left ")) == std::string::npos) {
        auto r = s.reader.read_some(buf, sizeof buf, nullptr, 10000ms);
        ASSERT_TRUE(r && r->outcome == PtyEnd::Outcome::Data) << out;
        out.append(buf, r->size);
    }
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
    ASSERT_TRUE(s.child.wait_and_reap(kHangupGrace));
    const auto took = std::chrono::steady_clock::now() - started;
    for (int pid : jobs) EXPECT_FALSE(process_alive(pid)) << pid << " outlived its session";
    // The one that ignored the hang-up was killed once the grace had passed.
    EXPECT_GE(took, kHangupGrace);
    EXPECT_TRUE(process_alive(left)) << "a process that left the session was hit";
}

TEST(PtyPosix, TerminateKillsTheGroup) {
    auto s = run({"-c", "sleep 1000 & sleep 1000"});
    s.child.killer().terminate();
    auto status = s.child.wait_and_reap(kHangupGrace);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    read_all(s.reader);  // ends: nobody holds the terminal any more
}

TEST(PtyPosix, StopEndsWaitsOfReadersAndWriters) {
    auto s = run({"-c", "stty -icanon -echo; sleep 1000"});
    auto stop = PtyStop::create();
    ASSERT_TRUE(stop);
    EXPECT_FALSE(stop->raised());
    auto writer = s.pair.master.writer();
    ASSERT_TRUE(writer);
    std::thread raiser([&] {
        std::this_thread::sleep_for(50ms);
        stop->raise();
    });
    char buf[64];
    auto r = s.reader.read_some(buf, sizeof buf, &*stop);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, PtyEnd::Outcome::Stopped);
    // Nobody reads the terminal's input, so a large write fills it and waits; stop ends it.
    auto w = writer->write_all(std::string(1 << 20, 'x'), *stop);
    EXPECT_FALSE(w);
    raiser.join();
    auto idle = s.reader.read_some(buf, sizeof buf, nullptr, 10ms);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->outcome, PtyEnd::Outcome::Idle);
    s.child.killer().terminate();
    EXPECT_TRUE(s.child.wait_and_reap(kHangupGrace));
}

TEST(PtyPosix, DroppedChildIsKilledAndReaped) {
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
