// PtySession against real programs in real pseudo terminals.
#include "terminal/ptysession.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/proc.h"
#include "support/runtime.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits on real programs; tests never assert a time.
constexpr auto kWaitLimit = 20s;

// Collects a session's output and counts its exit callbacks.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::string output;
    int exits = 0;
    std::string output_at_exit;
    std::thread::id exit_thread;

    OutputSubscriber subscriber() {
        return [this](OutputChunk chunk) {
            std::lock_guard<std::mutex> lock(mutex);
            output += chunk;
            changed.notify_all();
        };
    }
    ExitCallback on_exit() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++exits;
            output_at_exit = output;
            exit_thread = std::this_thread::get_id();
            changed.notify_all();
        };
    }
    bool wait_for_text(const std::string& text, std::size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWaitLimit, [&] { return output.find(text, from) != std::string::npos; });
    }
    bool wait_for_exit() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWaitLimit, [&] { return exits > 0; });
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex);
        return output;
    }
    int exit_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return exits;
    }
};

std::shared_ptr<PtySession> shell(const std::string& script, std::int64_t cols = 80,
                                  std::int64_t rows = 24, const EnvList& extra = {},
                                  RegistrySource registry = system_registry_environment) {
    return new_pty_session({"/bin/sh", "-c", script}, cols, rows, std::nullopt, extra,
                           std::move(registry));
}

bool alive(pid_t pid_or_group) { return ::kill(pid_or_group, 0) == 0; }

// This environment's init may not reap orphans, and a zombie still answers kill -0: the test
// process adopts the session's orphans and reaps those of the group it watches.
void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

void reap_zombies_of_group(pid_t group) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    while (auto* entry = ::readdir(dir)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid, pgrp;
        rest >> state >> ppid >> pgrp;
        if (state == 'Z' && ppid == ::getpid() && pgrp == group) ::waitpid(pid, nullptr, WNOHANG);
    }
    ::closedir(dir);
}

// Whether the program's process and its whole group are gone, within the wait limit.
bool gone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        reap_zombies_of_group(pid);
        if (!alive(pid) && !alive(-pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::size_t count_entries(const char* path) {
    std::size_t n = 0;
    if (DIR* dir = ::opendir(path)) {
        while (auto* e = ::readdir(dir)) n += e->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

// Sessions run their tasks on the runtime's workers.
class PtySessionTest : public support::RuntimeTest {
protected:
    // One session run to its end first, so that what the first one starts once (a thread of
    // the blocking pool) is in the counts a test takes after it.
    void warm_up() {
        auto session = shell("true");
        Recorder rec;
        ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
        ASSERT_TRUE(rec.wait_for_exit());
        ASSERT_TRUE(gone(*session->pid()));
    }
};

// Waits until the process has no more threads and descriptors than `threads` and `fds`.
bool back_to(std::size_t threads, std::size_t fds) {
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (count_entries("/proc/self/task") <= threads && count_entries("/proc/self/fd") <= fds) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(PtySessionTest, ClampsTheSizeAtCreationAndOnResize) {
    struct Case {
        std::int64_t cols, rows;
        TerminalSize want;
    };
    const Case cases[] = {
        {0, 0, {2, 2}},     {501, 301, {500, 300}}, {-7, 1000, {2, 300}},
        {1, 301, {2, 300}}, {0, -5, {2, 2}},        {80, 24, {80, 24}},
    };
    for (const auto& c : cases) {
        auto made = shell("true", c.cols, c.rows);
        EXPECT_EQ(made->terminal_size(), c.want) << c.cols << "x" << c.rows;
        auto resized = shell("true");
        resized->resize(c.cols, c.rows);
        EXPECT_EQ(resized->terminal_size(), c.want) << c.cols << "x" << c.rows;
    }
}

TEST_F(PtySessionTest, SttySeesTheSizeAskedForAndFollowsResize) {
    // The size set before start is the one the terminal opens with.
    auto session = shell("stty size; read line; stty size; read line", 10, 10);
    session->resize(100, 30);
    Recorder rec;
    ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
    ASSERT_TRUE(rec.wait_for_text("30 100\r\n"));
    auto seen = rec.text().size();
    session->resize(-1, 1000);  // clamped to 2 x 300
    session->write("\n");
    ASSERT_TRUE(rec.wait_for_text("300 2\r\n", seen));
    session->write("\n");
    ASSERT_TRUE(rec.wait_for_exit());
    EXPECT_EQ(rec.exit_count(), 1);
}

TEST_F(PtySessionTest, TerminalVariablesAndLang) {
    struct Case {
        std::optional<const char*> lang;
        const char* want;
    };
    const Case cases[] = {{std::nullopt, "en_US.UTF-8"}, {"", "en_US.UTF-8"}, {"C.UTF-8", "C.UTF-8"}};
    for (const auto& c : cases) {
        if (c.lang) {
            ::setenv("LANG", *c.lang, 1);
        } else {
            ::unsetenv("LANG");
        }
        ::setenv("TERM", "dumb", 1);
        ::setenv("COLORTERM", "no", 1);
        ::setenv("VESK", "0", 1);
        auto session = shell("printf '<%s|%s|%s|%s>' \"$TERM\" \"$COLORTERM\" \"$LANG\" \"$VESK\"");
        Recorder rec;
        ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
        ASSERT_TRUE(rec.wait_for_exit());
        EXPECT_NE(rec.text().find(std::string("<xterm-256color|truecolor|") + c.want + "|1>"),
                  std::string::npos)
            << rec.text();
    }
}

TEST_F(PtySessionTest, ExtraPairsWinAndHomeAndWorkingDirectory) {
    ::setenv("HOME", "/tmp", 1);
    ::unsetenv("USERPROFILE");
    auto session = shell("printf '<%s|%s|%s>' \"$TERM\" \"$TAVRO_CONFIG_PATH\" \"$(pwd)\"", 80, 24,
                         {{"TERM", "vt100"}, {"TAVRO_CONFIG_PATH", "/x/y.toml"}});
    EXPECT_EQ(session->cwd(), "/tmp");
    Recorder rec;
    ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
    ASSERT_TRUE(rec.wait_for_exit());
    EXPECT_NE(rec.text().find("<vt100|/x/y.toml|/tmp>"), std::string::npos) << rec.text();
}

TEST_F(PtySessionTest, RegistryLayersFillOnlyWhatTheGatewayLacks) {
    ::setenv("VESK_TEST_BOTH", "gateway", 1);
    ::unsetenv("VESK_TEST_REGISTRY_ONLY");
    RegistrySource registry = [] {
        RegistryEnvironment r;
        r.machine = std::vector<RegistryValue>{{"VESK_TEST_BOTH", RegistryValueType::String, "machine"}};
        r.user = std::vector<RegistryValue>{
            {"vesk_test_registry_only", RegistryValueType::String, std::string("user\0\0", 6)}};
        return r;
    };
    auto session = shell("printf '<%s|%s>' \"$VESK_TEST_BOTH\" \"$vesk_test_registry_only\"", 80,
                         24, {}, registry);
    Recorder rec;
    ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
    ASSERT_TRUE(rec.wait_for_exit());
    EXPECT_NE(rec.text().find("<gateway|user>"), std::string::npos) << rec.text();
}

TEST_F(PtySessionTest, OutputArrivesInOrderAndCompleteBeforeTheExit) {
    auto session = shell("i=0; while [ $i -lt 20000 ]; do echo line$i; i=$((i+1)); done");
    Recorder rec;
    ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
    ASSERT_TRUE(rec.wait_for_exit());
    std::string want;
    for (int i = 0; i < 20000; ++i) want += "line" + std::to_string(i) + "\r\n";
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.output_at_exit, want);
    EXPECT_EQ(rec.output, want);
}

TEST_F(PtySessionTest, InputReachesTheProgramInOrder) {
    auto session = shell(
        "stty -echo; echo ready; while read l; do [ \"$l\" = end ] && exit 0; echo \"<$l>\"; done");
    Recorder rec;
    session->write("dropped before start\n");
    ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
    ASSERT_TRUE(rec.wait_for_text("ready\r\n"));  // echo is off from here on
    std::string want = "ready\r\n";
    for (int i = 0; i < 300; ++i) {
        session->write("");
        session->write("in" + std::to_string(i));
        session->write("\n");
        want += "<in" + std::to_string(i) + ">\r\n";
    }
    session->write("end\n");
    ASSERT_TRUE(rec.wait_for_exit());
    EXPECT_EQ(rec.text(), want);
}

// Whether the session's input_room() completes within `limit`, awaited on `ctx`.
bool room_within(asio::io_context& ctx, PtySession& session, std::chrono::milliseconds limit) {
    auto done = asio::co_spawn(ctx, session.input_room(), asio::use_future);
    return done.wait_for(limit) == std::future_status::ready;
}

// More than kTerminalInputBacklog bytes waiting for a program that does not read: the
// feeder's wait for room lasts until the program has taken them (or the session closes).
TEST_F(PtySessionTest, InputRoomWaitsWhileTheProgramDoesNotRead) {
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    std::thread runner([&] { ctx.run(); });
    constexpr std::size_t kInput = 3 * kTerminalInputBacklog;
    const std::string chunk(64 * 1024, 'k');
    {
        Recorder rec;  // outlives the session, whose reader calls it
        auto session = shell("stty raw -echo; echo ready; sleep 2; head -c " + std::to_string(kInput) +
                             " >/dev/null; echo done");
        ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
        ASSERT_TRUE(rec.wait_for_text("ready"));
        EXPECT_TRUE(room_within(ctx, *session, 1000ms)) << "nothing queued yet";
        for (std::size_t n = 0; n < kInput; n += chunk.size()) session->write(chunk);
        EXPECT_FALSE(room_within(ctx, *session, 500ms)) << "the program reads nothing while it sleeps";
        EXPECT_TRUE(room_within(ctx, *session, kWaitLimit));
        EXPECT_TRUE(rec.wait_for_text("done")) << "every byte arrived";
        EXPECT_TRUE(rec.wait_for_exit());
    }
    {
        // A wait that begins while the program does not read ends when the session closes.
        Recorder rec;
        auto session = shell("stty raw -echo; echo ready; sleep 1000");  // no echo to deliver late
        ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
        ASSERT_TRUE(rec.wait_for_text("ready"));
        for (std::size_t n = 0; n < kInput; n += chunk.size()) session->write(chunk);
        auto waiting = asio::co_spawn(ctx, session->input_room(), asio::use_future);
        EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
        session->close();
        EXPECT_EQ(waiting.wait_for(kWaitLimit), std::future_status::ready);
    }
    work.reset();
    runner.join();
}

TEST_F(PtySessionTest, CloseKillsTheWholeGroupAndRunsTheCallbackOnce) {
    adopt_orphans();
    ASSERT_NO_FATAL_FAILURE(warm_up());
    auto threads = count_entries("/proc/self/task");
    auto fds = count_entries("/proc/self/fd");
    {
        // A background job in the program's group that would keep the terminal open.
        auto session = shell("sleep 1000 & echo ready; wait");
        Recorder rec;
        ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
        ASSERT_TRUE(rec.wait_for_text("ready"));
        pid_t pid = *session->pid();
        session->close();
        EXPECT_EQ(rec.exit_count(), 1);
        EXPECT_EQ(rec.exit_thread, std::this_thread::get_id());
        session->close();
        EXPECT_TRUE(gone(pid));
        session->write("after close\n");
        session->resize(10, 10);
        EXPECT_EQ(rec.exit_count(), 1);
    }
    EXPECT_TRUE(back_to(threads, fds)) << count_entries("/proc/self/task") << " threads, "
                                       << count_entries("/proc/self/fd") << " descriptors";
}

TEST_F(PtySessionTest, ProgramExitEndsTheSessionAndWhatItLeftBehind) {
    adopt_orphans();
    ASSERT_NO_FATAL_FAILURE(warm_up());
    auto threads = count_entries("/proc/self/task");
    auto fds = count_entries("/proc/self/fd");
    pid_t pid = 0;
    Recorder rec;
    {
        // The shell exits at once, leaving a job that holds the terminal.
        auto session = shell("sleep 1000 & echo bye");
        ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
        pid = *session->pid();
        ASSERT_TRUE(rec.wait_for_exit());
        EXPECT_TRUE(gone(pid));
        session->close();
        EXPECT_EQ(rec.exit_count(), 1);
        EXPECT_NE(rec.text().find("bye"), std::string::npos);
    }
    EXPECT_TRUE(back_to(threads, fds)) << count_entries("/proc/self/task") << " threads, "
                                       << count_entries("/proc/self/fd") << " descriptors";
    EXPECT_EQ(rec.exit_count(), 1);
}

// The first number after `tag` in `text` ("J=123."), or 0.
int number_after(const std::string& text, const std::string& tag) {
    const std::size_t at = text.find(tag);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + tag.size());
}

// Sessions closed side by side end together: the hang-up of one never waits for another's
// grace period, so each job that ignores the hang-up is killed about kPtyDrainLimit after its
// close, whatever the number closed with it. A process that left the session stays.
TEST_F(PtySessionTest, SessionsClosedTogetherEndTogether) {
    adopt_orphans();
    constexpr int kSessions = 12;
    struct Open {
        std::shared_ptr<PtySession> session;
        std::unique_ptr<Recorder> rec;
        int job = 0;   // ignores SIGHUP, in a process group of its own
        int left = 0;  // left the session with setsid
        int shell = 0;
    };
    // Pidfds taken while the numbers surely name the processes: nothing stays behind a failed
    // test, and no reused pid is ever hit.
    struct Cleanup {
        std::vector<int> pidfds;
        ~Cleanup() {
            for (int fd : pidfds) {
                ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                ::close(fd);
            }
        }
    } cleanup;
    std::vector<Open> open(kSessions);
    for (auto& o : open) {
        o.session = shell(
            "set -m; sh -c 'trap \"\" HUP; echo J=$$.; exec sleep 1000' & "
            "setsid sh -c 'echo L=$$.; exec sleep 1000 </dev/null >/dev/null 2>&1' & "
            "sleep 0.3; echo ready; wait");
        o.rec = std::make_unique<Recorder>();
        ASSERT_TRUE(o.session->start(o.rec->subscriber(), o.rec->on_exit()));
    }
    for (auto& o : open) {
        ASSERT_TRUE(o.rec->wait_for_text("ready"));
        o.job = number_after(o.rec->text(), "J=");
        o.left = number_after(o.rec->text(), "L=");
        o.shell = *o.session->pid();
        ASSERT_GT(o.job, 0) << o.rec->text();
        ASSERT_GT(o.left, 0) << o.rec->text();
        cleanup.pidfds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, o.job, 0)));
        cleanup.pidfds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, o.left, 0)));
        ASSERT_TRUE(support::process_alive(o.job));
    }
    for (auto& o : open) o.session->close();
    // Waits that queued behind each other would take kSessions times the grace.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kPtyDrainLimit + 3s);
    for (auto& o : open) {
        EXPECT_TRUE(support::eventually([&] { return !support::process_alive(o.job); }, limit))
            << o.job << " outlived its session";
        EXPECT_TRUE(support::eventually([&] { return !alive(o.shell); }, 1000ms)) << "the shell is reaped";
    }
    for (auto& o : open) EXPECT_TRUE(support::process_alive(o.left)) << "a process that left the session was hit";
}

TEST_F(PtySessionTest, StartFailures) {
    Recorder first;
    Recorder second;
    auto empty = new_pty_session({}, 80, 24);
    auto r = empty->start(first.subscriber(), first.on_exit());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "empty argv");
    auto again = empty->start(second.subscriber(), second.on_exit());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "already started");
    empty->close();
    empty->close();
    EXPECT_EQ(first.exit_count(), 1);
    EXPECT_EQ(second.exit_count(), 0);

    auto missing = new_pty_session({"/nonexistent/program"}, 80, 24);
    auto m = missing->start(first.subscriber(), first.on_exit());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "No such file or directory (os error 2)");

    auto bad_dir = new_pty_session({"/bin/sh"}, 80, 24, std::string("/nonexistent/dir"));
    auto d = bad_dir->start(first.subscriber(), first.on_exit());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "No such file or directory (os error 2)");
}

TEST_F(PtySessionTest, SecondStartKeepsTheFirstCallbacks) {
    auto session = shell("read line; echo \"<$line>\"");
    Recorder first;
    Recorder second;
    ASSERT_TRUE(session->start(first.subscriber(), first.on_exit()));
    auto again = session->start(second.subscriber(), second.on_exit());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "already started");
    session->write("x\n");
    ASSERT_TRUE(first.wait_for_exit());
    EXPECT_NE(first.text().find("<x>"), std::string::npos);
    EXPECT_EQ(second.text(), "");
    EXPECT_EQ(second.exit_count(), 0);
}

TEST_F(PtySessionTest, CloseBeforeStartAndScroll) {
    auto session = shell("echo hi");
    session->scroll(true, 3, 2);
    session->close();
    Recorder rec;
    // A session closed before it started runs no program that nobody would end.
    ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
    ASSERT_TRUE(session->pid());
    EXPECT_TRUE(gone(*session->pid()));
    EXPECT_EQ(rec.exit_count(), 0);
}

// A gate that lets one read through per release(), counting its calls.
class CountingGate {
public:
    OutputGate gate() {
        return [this]() -> asio::awaitable<void> {
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++calls_;
                    if (open_ > 0) {
                        --open_;
                        co_return;
                    }
                }
                auto ex = co_await asio::this_coro::executor;
                asio::steady_timer pause(ex, 5ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
        };
    }
    void release(int reads) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ += reads;
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    int open_ = 0;
    int calls_ = 0;
};

// Output is read only after the gate has let it through: a phone without room holds the
// program's output back in the terminal.
TEST_F(PtySessionTest, TheGateHoldsOutputBack) {
    auto session = shell("echo first; read line; echo second");
    CountingGate gate;
    session->set_second_subscriber(gate.gate());
    Recorder rec;
    ASSERT_TRUE(session->start(rec.subscriber(), rec.on_exit()));
    ASSERT_TRUE(support::eventually([&] { return gate.calls() > 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.text(), "") << "read before the gate let it through";
    gate.release(1000);
    ASSERT_TRUE(rec.wait_for_text("first"));
    session->write("x\n");
    ASSERT_TRUE(rec.wait_for_exit());
    EXPECT_NE(rec.text().find("second"), std::string::npos);

    // A gate replaced before the start is let go at once and never called.
    auto token = std::make_shared<int>(0);
    auto other = shell("true");
    other->set_second_subscriber([token]() -> asio::awaitable<void> { co_return; });
    other->set_second_subscriber(nullptr);
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(PtySessionTest, DefaultShell) {
    ::setenv("COMSPEC", "/bin/comspec", 1);
    ::setenv("SHELL", "/bin/zsh", 1);
    EXPECT_EQ(default_shell(), "/bin/comspec");
    ::unsetenv("COMSPEC");
    EXPECT_EQ(default_shell(), "/bin/zsh");
    ::setenv("SHELL", "", 1);
    EXPECT_EQ(default_shell(), "/bin/sh");
    ::unsetenv("SHELL");
    EXPECT_EQ(default_shell(), "/bin/sh");
}

}  // namespace
}  // namespace vesk
