// Session discovery from a pane's processes, with real processes: python3 children that hold
// fixture logs open, listed by the fake tavro's `pane process-info`; lsof in place of /proc
// through the seam; codex command lines that resume a session; the start time from the real
// ps; the 30-second cache on a virtual clock; and the time and size limits of the children.
#include "transcripts/procsession.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "support/agent_logs.h"
#include "support/child_run.h"
#include "support/proc.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr const char* kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kOtherId = "0190a1b2-c3d4-7e5f-8a9b-ffffffffffff";
constexpr const char* kPython = "/usr/bin/python3";

// A python3 child that opens `path` (when given) and sleeps until it is killed.
std::unique_ptr<support::ChildRun> holder(const fs::path& scratch, const std::string& tag,
                                          const std::string& path = "") {
    auto child = std::make_unique<support::ChildRun>(
        kPython,
        std::vector<std::string>{"-c",
                                 "import sys, time\n"
                                 "f = open(sys.argv[1]) if sys.argv[1] else None\n"
                                 "print('ready', flush=True)\n"
                                 "time.sleep(300)\n",
                                 path},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, scratch, tag);
    EXPECT_TRUE(child->wait_for_output("ready"));
    return child;
}

class ProcessSessions : public support::TempDirRuntimeTest {
protected:
    ProcessSessions() : TempDirRuntimeTest("vesk-procsession"), logs_(dir_) {}
    void SetUp() override {
        TempDirRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        support::put_bin_first_on_path(dir_);
    }

    void list_processes(const std::string& processes_json) {
        ordered_json reply = {{"result", {{"process_info", {{"foreground_processes", ordered_json::parse(processes_json)}}}}}};
        tavro_.script({{"pane process-info", {{"json", reply}}}});
    }
    static std::string process(int pid, const std::string& name, const std::string& argv = "[]",
                               const std::string& cwd = "") {
        return R"({"pid": )" + std::to_string(pid) + R"(, "name": ")" + name + R"(", "argv": )" + argv +
               R"(, "cwd": ")" + cwd + R"("})";
    }
    std::optional<ProcessSession> discover(const std::string& pane, ProcessProbe probe = {}) {
        return rt_->block_on(
            [](std::string pane, ProcessProbe probe) -> awaitable<std::optional<ProcessSession>> {
                auto finding = agent_process_session(testing::FakeTavro::program(), pane, std::move(probe));
                auto found = co_await std::move(finding);
                co_return found;
            }(pane, std::move(probe)));
    }
    std::string run_timed(std::vector<std::string> argv,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
        return rt_->block_on(
            [](std::vector<std::string> argv,
               std::vector<std::pair<std::string, std::string>> env) -> awaitable<std::string> {
                auto running = run_command_timed(std::move(argv), kOutsideCommandLimit, std::move(env));
                auto out = co_await std::move(running);
                co_return out;
            }(std::move(argv), std::move(env)));
    }
    std::size_t process_info_calls() const {
        std::size_t n = 0;
        for (const auto& call : tavro_.calls()) n += call.size() > 1 && call[1] == "process-info";
        return n;
    }
    fs::path rollout(const std::string& day, const std::string& id, const std::string& stamp = "2024-05-01T09:30:00Z",
                     const std::string& cwd = "/w") {
        return logs_.write_codex_log(day, "t" + std::to_string(++count_), id,
                                     support::json_lines({support::codex_session_meta(id, stamp, cwd)}));
    }
    // The time stamp of a rollout log that began `delta` seconds after `at`, in UTC.
    static std::string stamp_after(std::time_t at, int delta) {
        const std::time_t t = at + delta;
        std::tm parts{};
        ::gmtime_r(&t, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
        return text;
    }

    support::AgentLogs logs_;
    testing::FakeTavro tavro_;
    int count_ = 0;
};

TEST_F(ProcessSessions, AChildHoldingACodexLogOpen) {
    const fs::path log = rollout("2024/05/01", kId);
    auto child = holder(dir_, "codex", log.string());
    list_processes("[" + process(child->pid(), "codex", R"(["codex"])", "/w") + "]");
    const auto found = discover("p-codex");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->agent, "codex");
    EXPECT_EQ(found->path, fs::canonical(log).string());
    const auto calls = tavro_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"pane", "process-info", "--pane", "p-codex"}));
}

TEST_F(ProcessSessions, AChildHoldingAClaudeLogOpenBelowALinkedRoot) {
    // The root named through a link: the open file's path is compared with the resolved root.
    fs::create_directories(dir_ / "real-projects");
    fs::create_directory_symlink(dir_ / "real-projects", dir_ / "linked-projects");
    support::ScopedEnv root("VESK_CLAUDE_PROJECTS", (dir_ / "linked-projects").string());
    const fs::path log = dir_ / "linked-projects" / "-home-me" / "deeper" / (std::string(kId) + ".jsonl");
    fs::create_directories(log.parent_path());
    support::write_file(log, support::json_lines({support::claude_user_text("u", "hi")}));
    auto idle = holder(dir_, "idle");
    auto child = holder(dir_, "claude", log.string());
    list_processes("[" + process(idle->pid(), "bash") + ", " + process(child->pid(), "claude") + "]");
    const auto found = discover("p-claude");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->agent, "claude");
    EXPECT_EQ(found->path, fs::canonical(log).string());
}

TEST_F(ProcessSessions, OpenFilesThatAreNoLogs) {
    // Upper-case ids, a stem that is no id, a ".json" rollout, and a log outside both roots.
    const fs::path upper = logs_.write_claude_log("p", "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", "{}\n");
    const fs::path notes = logs_.write_claude_log("p", "notes", "{}\n");
    const fs::path json = logs_.codex_root() / "2024" / "05" / "01" / "rollout-x.json";
    fs::create_directories(json.parent_path());
    support::write_file(json, "{}\n");
    const fs::path outside = dir_ / (std::string(kId) + ".jsonl");
    support::write_file(outside, "{}\n");
    std::vector<std::unique_ptr<support::ChildRun>> children;
    std::string list = "[";
    for (const fs::path& path : {upper, notes, json, outside}) {
        children.push_back(holder(dir_, "h" + std::to_string(children.size()), path.string()));
        list += (children.size() > 1 ? ", " : "") + process(children.back()->pid(), "claude");
    }
    list_processes(list + "]");
    EXPECT_EQ(discover("p-nolog"), std::nullopt);
}

TEST_F(ProcessSessions, LsofWhereThereIsNoProc) {
    const fs::path log = rollout("2024/05/02", kId);
    const fs::path lsof_log = dir_ / "lsof.args";
    const fs::path lsof = dir_ / "bin" / "lsof";
    support::write_file(lsof, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + lsof_log.string() + "'\n"
                              "printf 'p101\\nfcwd\\nn/tmp\\nf3\\r\\nn%s\\r\\n' '" + log.string() + "'\n");
    fs::permissions(lsof, fs::perms::owner_all);
    fs::create_directories(dir_ / "fakeproc" / "self");  // no fd folder in it
    list_processes("[" + process(101, "codex") + ", " + process(102, "node") + "]");
    ProcessProbe probe;
    probe.proc_root = (dir_ / "fakeproc").string();
    const auto found = discover("p-lsof", probe);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->agent, "codex");
    EXPECT_EQ(found->path, fs::canonical(log).string());
    EXPECT_EQ(support::read_file(lsof_log), "-n -P -Fn -p 101,102\n");

    // With /proc there, lsof is never asked, even when /proc shows no log.
    fs::remove(lsof_log);
    auto child = holder(dir_, "plain");
    list_processes("[" + process(child->pid(), "codex", "[]", "") + "]");
    EXPECT_EQ(discover("p-proc"), std::nullopt);
    EXPECT_FALSE(fs::exists(lsof_log));
}

TEST_F(ProcessSessions, ResumedCodexSessions) {
    const fs::path log = rollout("2024/05/03", kId);
    // Not named codex, but its first argument is: the id after "resume" finds the log.
    list_processes("[" + process(4242, "node", std::string(R"(["/opt/codex/bin/codex", "resume", "--yolo", ")") + kId + R"("])") + "]");
    auto found = discover("p-resume");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->agent, "codex");
    EXPECT_EQ(found->path, fs::canonical(log).string());

    // A resumed session without a log is not matched by time; the next process is looked at.
    auto child = holder(dir_, "resumer");
    const std::time_t now = std::time(nullptr);
    rollout("2024/05/04", kOtherId, stamp_after(now, 5), "/by-time");
    const std::string missing = "0190a1b2-0000-7000-8000-000000000000";
    list_processes("[" +
                   process(child->pid(), "codex", std::string(R"(["codex", "resume", ")") + missing + R"("])", "/by-time") +
                   ", " + process(4243, "codex", std::string(R"(["codex", "resume", ")") + kId + R"("])") + "]");
    found = discover("p-resume-missing");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, fs::canonical(log).string());

    // "resume" with only options after it: the start time decides.
    list_processes("[" + process(child->pid(), "codex", R"(["codex", "resume", "--last"])", "/by-time") + "]");
    found = discover("p-resume-last");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path.substr(found->path.size() - 42), std::string(kOtherId) + ".jsonl");
}

TEST_F(ProcessSessions, TheStartTimeFromPs) {
    // ps prints local time; the zone is not UTC, so the conversion shows.
    support::ScopedEnv zone("TZ", "America/New_York");
    const std::time_t before = std::time(nullptr);
    auto child = holder(dir_, "started");
    const fs::path chosen = rollout("2024/05/05", kId, stamp_after(before, 10), "/project");
    rollout("2024/05/05", kOtherId, stamp_after(before, 200), "/project");
    rollout("2024/05/05", "0190a1b2-0000-7000-8000-000000000001", stamp_after(before, 10), "/other");
    list_processes("[" + process(child->pid(), "codex", R"(["codex"])", "/project") + "]");
    const auto found = discover("p-start");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->agent, "codex");
    EXPECT_EQ(found->path, fs::canonical(chosen).string());

    // No working directory, or a claude process whose log is not open: nothing.
    list_processes("[" + process(child->pid(), "codex", R"(["codex"])", "") + ", " +
                   process(child->pid(), "claude", R"(["claude"])", "/project") + "]");
    EXPECT_EQ(discover("p-start-nocwd"), std::nullopt);
}

TEST_F(ProcessSessions, AnswersAreRememberedForThirtySeconds) {
    VirtualClock clock;
    ProcessProbe probe;
    probe.clock = &clock;
    // A tavro that prints nothing: no processes, and that is remembered too.
    tavro_.script({{"pane process-info", ordered_json::object()}});
    EXPECT_EQ(discover("p-cache", probe), std::nullopt);
    EXPECT_EQ(process_info_calls(), 1u);
    clock.advance(29900ms);
    EXPECT_EQ(discover("p-cache", probe), std::nullopt);
    EXPECT_EQ(process_info_calls(), 1u);
    // Another pane has its own entry.
    EXPECT_EQ(discover("p-cache-2", probe), std::nullopt);
    EXPECT_EQ(process_info_calls(), 2u);
    clock.advance(100ms);
    const fs::path log = rollout("2024/05/06", kId);
    auto child = holder(dir_, "cached", log.string());
    list_processes("[" + process(child->pid(), "codex") + "]");
    const auto found = discover("p-cache", probe);
    EXPECT_EQ(process_info_calls(), 3u);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, fs::canonical(log).string());
    // A found answer is remembered as well.
    tavro_.script({{"pane process-info", ordered_json::object()}});
    clock.advance(10s);
    EXPECT_EQ(discover("p-cache", probe)->path, fs::canonical(log).string());
    EXPECT_EQ(process_info_calls(), 3u);
}

TEST_F(ProcessSessions, ATavroThatCannotRunGivesNothing) {
    tavro_.script({{"pane process-info", {{"stdout", "not json"}}}});
    EXPECT_EQ(discover("p-garbage"), std::nullopt);
    const auto found = rt_->block_on([]() -> awaitable<std::optional<ProcessSession>> {
        auto finding = agent_process_session("/nonexistent/tavro", "p-missing-tavro");
        auto found = co_await std::move(finding);
        co_return found;
    }());
    EXPECT_EQ(found, std::nullopt);
}

TEST_F(ProcessSessions, ChildrenOfTheDiscovery) {
    EXPECT_EQ(run_timed({"sh", "-c", "printf 'out\\377'; echo err >&2; exit 3"}), "out\xEF\xBF\xBD");
    EXPECT_EQ(run_timed({"sh", "-c", "echo \"$LC_ALL $VESK_PROBE_MARK\""}, {{"LC_ALL", "C"}}), "C \n");
    {
        support::ScopedEnv mark("VESK_PROBE_MARK", "inherited");
        EXPECT_EQ(run_timed({"sh", "-c", "echo \"$VESK_PROBE_MARK\""}), "inherited\n");
    }
    EXPECT_EQ(run_timed({}), "");
    EXPECT_EQ(run_timed({"/nonexistent/program"}), "");
    // Past 8 MiB the output counts as none.
    EXPECT_EQ(run_timed({kPython, "-c", "import sys; sys.stdout.write('x' * (9 << 20))"}), "");
    EXPECT_EQ(run_timed({kPython, "-c", "import sys; sys.stdout.write('x' * (8 << 20))"}).size(), 8u << 20);
}

TEST_F(ProcessSessions, AChildThatHangsIsKilledAfterThreeSeconds) {
    const fs::path pid_file = dir_ / "sleeper.pid";
    const auto start = std::chrono::steady_clock::now();
    const std::string out = run_timed(
        {kPython, "-c", "import os, sys, time\nopen(sys.argv[1], 'w').write(str(os.getpid()))\nprint('early', flush=True)\ntime.sleep(10)\n",
         pid_file.string()});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out, "");
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 9s);
    const int pid = std::stoi(support::read_file(pid_file));
    EXPECT_TRUE(support::eventually([pid] { return !support::process_state(pid).has_value(); }));
}

}  // namespace
}  // namespace vesk
