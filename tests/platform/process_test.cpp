#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "async/clock.h"
#include "platform/pipestream.h"
#include "platform/signals.h"
#include "runtime/childcmd.h"
#include "runtime/runtime.h"
#include "support/proc.h"
#include "support/runtime.h"
#include "support/temp_dir.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kCap = 16 * 1024 * 1024;

using support::eventually;
using support::process_state;

// True once the process no longer exists at all: reaped, not left as a zombie. Reaping is
// done by the reaper thread, so this polls for a while.
bool eventually_gone(int pid) {
    return eventually([&] { return !process_state(pid); });
}

bool dead_or_zombie(int pid) {
    return eventually([&] {
        auto state = process_state(pid);
        return !state || *state == 'Z';
    });
}

ChildOptions command(std::string program, std::vector<std::string> args) {
    ChildOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    return o;
}

ChildOptions shell(std::string script) {
    ChildOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
}

ChildOutput run(const ChildOptions& o) {
    auto child = ChildProcess::spawn(o);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().text());
    auto out = child->wait_with_output_blocking(20s, kCap);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
    return out.ok() ? out.release_value() : ChildOutput{};
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.made()); }
    fs::path write_file(const std::string& name, const std::string& bytes, fs::perms mode) {
        auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        fs::permissions(p, mode);
        return p;
    }
    support::TempDir temp_{"vesk-process"};
    fs::path dir_ = temp_.path();
};

TEST_F(ProcessTest, OutputErrorAndExitCode) {
    auto out = run(shell("printf out; printf err >&2; exit 3"));
    EXPECT_EQ(out.out, "out");
    EXPECT_EQ(out.err, "err");
    EXPECT_EQ(out.status.code, 3);
    EXPECT_FALSE(out.status.success());
}

TEST_F(ProcessTest, StandardOutputPipeTakesTheCapacityAskedFor) {
    for (std::size_t asked : {std::size_t{0}, std::size_t{1024 * 1024}}) {
        ChildOptions o = shell("printf x");
        o.stdout_pipe_bytes = asked;
        auto child = ChildProcess::spawn(o);
        ASSERT_TRUE(child.ok()) << child.error().text();
        Fd out = child->take_stdout();
        const int capacity = ::fcntl(out.get(), F_GETPIPE_SZ);
        EXPECT_EQ(capacity, asked == 0 ? 65536 : static_cast<int>(asked));
        EXPECT_TRUE(child->kill().ok());
    }
}

TEST_F(ProcessTest, StartFailuresCarryTheErrnoAndReadAsPythonWouldSayThem) {
    // Python's subprocess is the oracle for the "[Errno N] text: 'path'" form.
    struct Case {
        std::string program;
        int errno_value;
    };
    auto plain = write_file("plain.txt", "not a program", fs::perms::owner_read | fs::perms::owner_write);
    auto garbage = write_file("garbage", std::string("\x7f\x01\x02garbage", 10), fs::perms::owner_all);
    const Case cases[] = {
        {(dir_ / "missing").string(), ENOENT},
        {"vesk-no-such-program-on-path", ENOENT},
        {plain.string(), EACCES},
        {dir_.string(), EACCES},
        {garbage.string(), ENOEXEC},
    };
    for (const auto& c : cases) {
        ChildOptions o;
        o.program = c.program;
        auto child = ChildProcess::spawn(o);
        ASSERT_FALSE(child.ok()) << c.program;
        EXPECT_EQ(child.error().os_code(), c.errno_value) << c.program;
        EXPECT_EQ(child.error().text(), Error::from_errno(c.errno_value).text());

        auto oracle = run(command("python3", {"-c",
                                              "import subprocess, sys\n"
                                              "try:\n    subprocess.run([sys.argv[1]])\n"
                                              "except OSError as e:\n    print(e, end='')\n",
                                              c.program}));
        EXPECT_EQ(vesk::python_oserror_text(child.error().os_code(), c.program), oracle.out);
        EXPECT_EQ(vesk::spawn_failure_text(child.error(), c.program),
                  "[Errno " + std::to_string(c.errno_value) + "] " +
                      Error::from_errno(c.errno_value).text() + ": '" + c.program + "'");
    }
}

TEST_F(ProcessTest, MissingWorkingFolderIsAStartFailure) {
    auto o = shell("exit 0");
    o.cwd = (dir_ / "nope").string();
    auto child = ChildProcess::spawn(o);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().os_code(), ENOENT);
}

TEST_F(ProcessTest, EnvironmentWorkingFolderAndArguments) {
    auto o = shell("printf '%s|%s|%s|%s' \"$VESK_T1\" \"$VESK_T2\" \"$(pwd)\" \"$0\"");
    o.args.push_back("first arg with spaces");
    o.cwd = dir_.string();
    auto env = environment_snapshot();
    set_environment_entry(env, "VESK_T1", "one");
    set_environment_entry(env, "VESK_T1", "uno");  // replaces
    set_environment_entry(env, "VESK_T2", "a=b");
    o.env = env;
    EXPECT_EQ(run(o).out, "uno|a=b|" + fs::canonical(dir_).string() + "|first arg with spaces");

    o.env = std::vector<std::string>{"ONLY=1"};
    o.args = {"-c", "env"};
    EXPECT_EQ(run(o).out.find("PATH="), std::string::npos);
}

TEST_F(ProcessTest, StandardInputPipe) {
    auto o = shell("tr a-z A-Z");
    o.stdin_mode = Stdio::Pipe;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child.ok());
    {
        Fd in = child->take_stdin();
        ASSERT_TRUE(in.is_open());
        ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
    }
    auto out = child->wait_with_output_blocking(20s, kCap);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->out, "HELLO\n");
}

TEST_F(ProcessTest, OnlyTheStandardStreamsReachTheChild) {
    int leaked = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(leaked, 3);
    auto out = run(shell("test -e /proc/self/fd/" + std::to_string(leaked) + " && echo leaked || echo clean"));
    ::close(leaked);
    EXPECT_EQ(out.out, "clean\n");
}

TEST_F(ProcessTest, SignalsStartAtTheirDefaultAndASignalEndIsReported) {
    ignore_broken_pipe_signal();  // the parent ignores SIGPIPE; the child must not
    auto out = run(shell("kill -PIPE $$; echo survived"));
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.status.signal, SIGPIPE);
    EXPECT_FALSE(out.status.code.has_value());
}

TEST_F(ProcessTest, DroppedChildIsKilledAndReaped) {
    auto o = command("/bin/sleep", {"30"});
    int pid = -1;
    {
        auto child = ChildProcess::spawn(o);
        ASSERT_TRUE(child.ok());
        pid = child->pid();
        EXPECT_TRUE(process_state(pid).has_value());
    }
    EXPECT_TRUE(eventually_gone(pid)) << "state " << process_state(pid).value_or('?');
}

TEST_F(ProcessTest, DroppedChildWithoutKillRunsOnAndIsReapedWhenItEnds) {
    auto o = shell("sleep 0.3");
    o.kill_on_drop = false;
    int pid = -1;
    {
        auto child = ChildProcess::spawn(o);
        ASSERT_TRUE(child.ok());
        pid = child->pid();
    }
    std::this_thread::sleep_for(50ms);
    auto state = process_state(pid);
    ASSERT_TRUE(state.has_value());
    EXPECT_NE(*state, 'Z');
    EXPECT_TRUE(eventually_gone(pid));
}

TEST_F(ProcessTest, ChildStartedElsewhereCanBeHandedToTheReaper) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::usleep(100 * 1000);
        ::_exit(0);
    }
    reap_in_background(pid);
    EXPECT_TRUE(eventually_gone(pid));
}

TEST_F(ProcessTest, OwnProcessGroupIsKilledWhole) {
    auto o = shell("sleep 30 & echo $!; wait");
    o.new_process_group = true;
    int grandchild = -1;
    {
        auto child = ChildProcess::spawn(o);
        ASSERT_TRUE(child.ok());
        Fd out = child->take_stdout();
        std::string line;
        char c;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
        grandchild = std::stoi(line);
        EXPECT_TRUE(process_state(grandchild).has_value());
    }
    EXPECT_TRUE(dead_or_zombie(grandchild));
}

TEST_F(ProcessTest, BlockingWaitWithALimitKillsTheChild) {
    auto o = command("/bin/sleep", {"30"});
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child.ok());
    int pid = child->pid();
    auto out = child->wait_with_output_blocking(200ms, kCap);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), ErrorKind::TimedOut);
    auto status = child->wait_blocking();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(eventually_gone(pid));
}

TEST_F(ProcessTest, OutputPastTheCapKillsTheChild) {
    auto child = ChildProcess::spawn(shell("head -c 3000000 /dev/zero; sleep 30"));
    ASSERT_TRUE(child.ok());
    auto out = child->wait_with_output_blocking(20s, 1024 * 1024);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), ErrorKind::InvalidData);
}

class AsyncProcessTest : public ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        rt_ = support::make_runtime(4);
        ASSERT_TRUE(rt_);
    }
    std::unique_ptr<Runtime> rt_;
};

// Waits for the child to end: "signal N" with the signal that ended it, or the wait's error.
awaitable<std::string> ending_signal(ChildProcess& child) {
    auto waiting = child.wait();
    auto status = co_await std::move(waiting);
    if (!status.ok()) co_return status.error().text();
    co_return "signal " + std::to_string(status->signal);
}

// Checks that the child still runs, kills it and waits for it: what ending_signal says, or
// what went wrong before.
awaitable<std::string> kill_while_running(ChildProcess& child) {
    auto still = child.try_wait();
    if (!still.ok() || still->has_value()) co_return "child ended";
    if (!child.kill().ok()) co_return "kill failed";
    auto ended = co_await ending_signal(child);
    co_return ended;
}

// What ending_signal says of a child that was killed.
std::string killed() { return "signal " + std::to_string(SIGKILL); }

TEST_F(AsyncProcessTest, ManyChildrenWaitedAtOnceEachGetTheirOwnStatus) {
    constexpr int kChildren = 20;
    auto body = []() -> awaitable<std::vector<int>> {
        std::vector<int> codes(kChildren, -1);
        std::vector<TaskGuard> tasks;
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> left{kChildren};
        Handoff<bool> all(ex);
        auto tx = all.sender();
        for (int i = 0; i < kChildren; ++i) {
            tasks.push_back(spawn([](int i, std::vector<int>& codes, std::atomic<int>& left,
                                     HandoffSender<bool> tx) -> awaitable<void> {
                auto o = shell("sleep 0.0" + std::to_string(i % 10) + "; exit " + std::to_string(i));
                auto child = ChildProcess::spawn(o);
                if (child.ok()) {
                    auto status = co_await child->wait();
                    if (status.ok() && status->code) codes[i] = *status->code;
                }
                if (--left == 0) tx.send(true);
            }(i, codes, left, tx)));
        }
        auto done = co_await all.wait();
        (void)done;
        co_return codes;
    };
    auto codes = rt_->block_on(body());
    for (int i = 0; i < kChildren; ++i) EXPECT_EQ(codes[i], i);
}

TEST_F(AsyncProcessTest, CancelledWaitLeavesTheChildAsItWas) {
    auto body = []() -> awaitable<std::string> {
        auto o = command("/bin/sleep", {"30"});
        auto child = ChildProcess::spawn(o);
        if (!child.ok()) co_return "spawn failed";
        auto wait = child->wait();
        auto waited = co_await with_timeout(real_clock(), 100ms, std::move(wait));
        if (waited) co_return "wait ended early";
        auto ended = co_await kill_while_running(*child);
        co_return ended;
    };
    EXPECT_EQ(rt_->block_on(body()), killed());
}

TEST_F(AsyncProcessTest, PipeStreamsCarryLargeOutputBothWays) {
    auto body = []() -> awaitable<std::string> {
        auto o = shell("cat; head -c 3000000 /dev/zero >&2");
        o.stdin_mode = Stdio::Pipe;
        auto child = ChildProcess::spawn(o);
        if (!child.ok()) co_return "spawn failed";
        auto ex = co_await asio::this_coro::executor;
        PipeStream in(ex, child->take_stdin());
        PipeStream out(ex, child->take_stdout());
        PipeStream err(ex, child->take_stderr());
        std::string sent(2'000'000, 'x');
        using namespace asio::experimental::awaitable_operators;
        auto feed = [](PipeStream& in, const std::string& sent) -> awaitable<Result<void>> {
            auto written = co_await in.write_all(sent);
            in.close();
            co_return written;
        };
        auto all = feed(in, sent) && out.read_to_end(kCap) && err.read_to_end(kCap);
        auto [written, got_out, got_err] = co_await std::move(all);
        if (!written.ok() || !got_out.ok() || !got_err.ok()) co_return "a stream failed";
        auto status = co_await child->wait();
        if (!status.ok() || !status->success()) co_return "bad exit";
        if (*got_out != sent) co_return "stdout differs";
        if (*got_err != std::string(3'000'000, '\0')) co_return "stderr differs";
        auto capped = PipeStream(ex, Fd());
        auto nothing = co_await capped.read_to_end(1);
        co_return nothing.ok() && nothing->empty() ? "ok" : "closed stream not empty";
    };
    EXPECT_EQ(rt_->block_on(body()), "ok");
}

// Many collections at once, each with both streams past a pipe-full: every one gets exactly
// its own bytes and its own status.
TEST_F(AsyncProcessTest, OutputCollectedWithoutAThreadIsWholeAndKeptApart) {
    constexpr int kChildren = 12;
    auto body = []() -> awaitable<std::vector<std::string>> {
        std::vector<std::string> verdicts(kChildren, "not run");
        std::vector<TaskGuard> tasks;
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> left{kChildren};
        Handoff<bool> all(ex);
        auto tx = all.sender();
        for (int i = 0; i < kChildren; ++i) {
            tasks.push_back(spawn([](int i, std::vector<std::string>& verdicts, std::atomic<int>& left,
                                     HandoffSender<bool> tx) -> awaitable<void> {
                const std::string n = std::to_string(200000 + i);
                auto o = shell("head -c " + n + " /dev/zero | tr '\\0' o; head -c " + n +
                               " /dev/zero | tr '\\0' e >&2; exit " + std::to_string(i));
                auto child = ChildProcess::spawn(o);
                if (!child.ok()) {
                    verdicts[i] = "spawn failed";
                } else {
                    auto op = child->wait_with_output(kCap);
                    auto got = co_await std::move(op);
                    const auto size = static_cast<std::size_t>(200000 + i);
                    if (!got.ok()) verdicts[i] = got.error().text();
                    else if (got->status.code != i) verdicts[i] = "wrong status";
                    else if (got->out != std::string(size, 'o')) verdicts[i] = "stdout differs";
                    else if (got->err != std::string(size, 'e')) verdicts[i] = "stderr differs";
                    else verdicts[i] = "ok";
                }
                if (--left == 0) tx.send(true);
            }(i, verdicts, left, tx)));
        }
        auto done = co_await all.wait();
        (void)done;
        co_return verdicts;
    };
    for (const auto& verdict : rt_->block_on(body())) EXPECT_EQ(verdict, "ok");
}

TEST_F(AsyncProcessTest, CollectedOutputPastTheCapKillsTheChild) {
    auto body = []() -> awaitable<std::string> {
        auto o = shell("head -c 3000000 /dev/zero; sleep 30");
        auto child = ChildProcess::spawn(o);
        if (!child.ok()) co_return "spawn failed";
        auto op = child->wait_with_output(1024 * 1024);
        auto got = co_await std::move(op);
        if (got.ok()) co_return "collected past the cap";
        if (got.error().kind() != ErrorKind::InvalidData) co_return got.error().text();
        auto ended = co_await ending_signal(*child);
        co_return ended;
    };
    EXPECT_EQ(rt_->block_on(body()), killed());
}

// A child that exits while a grandchild keeps its output open is collected only once the
// output ends; a collection given up before then closes the pipes and leaves the child be.
TEST_F(AsyncProcessTest, CollectionWaitsForTheOutputsToEndAndCanBeGivenUp) {
    auto body = []() -> awaitable<std::string> {
        auto o = shell("echo early; (sleep 0.3; echo late) & exit 3");
        auto child = ChildProcess::spawn(o);
        if (!child.ok()) co_return "spawn failed";
        auto op = child->wait_with_output(kCap);
        auto got = co_await std::move(op);
        if (!got.ok()) co_return got.error().text();
        if (got->out != "early\nlate\n" || got->status.code != 3) co_return "collected early: " + got->out;

        auto slow = ChildProcess::spawn(command("/bin/sleep", {"30"}));
        if (!slow.ok()) co_return "spawn failed";
        auto collect = slow->wait_with_output(kCap);
        auto collected = co_await with_timeout(real_clock(), 100ms, std::move(collect));
        if (collected) co_return "collection ended early";
        auto ended = co_await kill_while_running(*slow);
        co_return ended;
    };
    EXPECT_EQ(rt_->block_on(body()), killed());
}

// A deadline ends the collection and kills the child, whether it falls within the first
// quiet stretch (when only the pipes' ends are watched) or after it; what the child printed
// before does not end the wait early.
TEST_F(AsyncProcessTest, CollectionDeadlineKillsTheChild) {
    for (auto limit : {20ms, 300ms}) {
        auto body = [](std::chrono::milliseconds limit) -> awaitable<std::string> {
            auto child = ChildProcess::spawn(shell("echo started; sleep 30"));
            if (!child.ok()) co_return "spawn failed";
            const auto from = std::chrono::steady_clock::now();
            auto op = child->wait_with_output(kCap, from + limit);
            auto got = co_await std::move(op);
            const auto took = std::chrono::steady_clock::now() - from;
            if (got.ok()) co_return "collected: " + got->out;
            if (got.error().kind() != ErrorKind::TimedOut) co_return got.error().text();
            if (took < limit) co_return "ended before the deadline";
            if (took > limit + 5s) co_return "ended long after the deadline";
            auto ended = co_await ending_signal(*child);
            co_return ended;
        };
        EXPECT_EQ(rt_->block_on(body(limit)), killed()) << limit.count() << " ms";
    }
}

}  // namespace
}  // namespace vesk::platform
