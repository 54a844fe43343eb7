// Which processes count as left over from a scheduled task, the wait for them to go, the
// warning of a failing query, and the report.
#include "service/leftover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/console.h"
#include "service/install.h"
#include "support/child_run.h"
#include "support/proc.h"
#include "support/service_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::uint32_t kOwnPid = 100;

ProcessRecord record(std::uint32_t pid, std::string command_line,
                     std::optional<std::int64_t> created_ms = kStart - 1, std::string owner = "S-1-5-21-7",
                     std::string path = "C:\\Tools\\vesk.exe") {
    return ProcessRecord{pid, created_ms, "2023-11-14 22:13:19", std::move(path), std::move(command_line),
                         std::move(owner)};
}

TEST(LeftoverSelection, OnlyEarlierProcessesOfTheUserStartedAsACandidate) {
    const std::vector<TaskInvocation> candidates = {
        invocation_from_args("C:\\Tools\\vesk.exe", {"serve"}),
        invocation_from_args("C:\\Tools\\vesk.exe", {"relay", "run"}),
    };
    struct Case {
        ProcessRecord process;
        bool leftover;
        const char* why;
    };
    const Case cases[] = {
        {record(1, "vesk.exe serve"), true, "serve without --port is 8443, as the candidate"},
        {record(2, "vesk.exe serve --port 8443 --bind 0.0.0.0"), true, "the same port spelled out"},
        {record(3, "vesk.exe serve --port 9000"), false, "another port"},
        {record(4, "vesk.exe serve --port"), false, "no known port never matches"},
        {record(5, "\"C:\\Tools\\vesk.exe\" relay run --log-file \"C:\\x y\\l.log\""), true, "relay, any options"},
        {record(6, "vesk.exe status"), false, "other words"},
        {record(7, "vesk.exe serve", kStart), false, "created at the start time"},
        {record(8, "vesk.exe serve", kStart + 5), false, "created later"},
        {record(9, "vesk.exe serve", std::nullopt), false, "creation time unknown"},
        {record(10, "vesk.exe serve", kStart - 1, "S-1-5-21-8"), false, "another owner"},
        {record(11, "vesk.exe serve", kStart - 1, "s-1-5-21-7"), true, "owner letters ignore case"},
        {record(12, "vesk.exe serve", kStart - 1, ""), false, "owner unknown"},
        {record(kOwnPid, "vesk.exe serve"), false, "this process"},
        {record(42, "vesk.exe serve"), false, "a task pid"},
        {record(13, ""), false, "no command line"},
        {record(14, "vesk.exe serve", kStart - 1, "S-1-5-21-7", ""), false, "no path"},
        {record(15, "vesk.exe serve", kStart - 1, "S-1-5-21-7", "c:\\tools\\VESK.EXE"), true, "path case"},
        {record(16, "vesk.exe serve", kStart - 1, "S-1-5-21-7", "C:\\Other\\vesk.exe"), false, "other program"},
    };
    Processes answer;
    answer.user = "S-1-5-21-7";
    for (const auto& c : cases) answer.processes.push_back(c.process);
    const auto selected = select_leftover_processes(answer, candidates, kStart, {42}, kOwnPid);
    std::vector<std::uint32_t> expected;
    for (const auto& c : cases) {
        if (c.leftover) expected.push_back(c.process.pid);
    }
    std::vector<std::uint32_t> got;
    for (const auto& r : selected) got.push_back(r.pid);
    EXPECT_EQ(got, expected);
    for (const auto& c : cases) {
        Processes one{answer.user, {c.process}};
        EXPECT_EQ(select_leftover_processes(one, candidates, kStart, {42}, kOwnPid).size(), c.leftover ? 1u : 0u)
            << c.why;
    }
    // A candidate with another port never matches a plain serve.
    const std::vector<TaskInvocation> on_9000 = {invocation_from_args("C:\\Tools\\vesk.exe", {"serve", "--port=9000"})};
    Processes plain{answer.user, {record(1, "vesk.exe serve")}};
    EXPECT_TRUE(select_leftover_processes(plain, on_9000, kStart, {}, kOwnPid).empty());
}

TEST(LeftoverReport, NamesEveryProcess) {
    const std::vector<ProcessRecord> processes = {record(7, "vesk.exe serve"), record(8, "vesk.exe relay run")};
    EXPECT_EQ(leftover_report("VeskGateway", processes),
              "2 process(es) may be left over from the scheduled task VeskGateway, or be another gateway in its "
              "way. None was stopped:\n"
              "  PID 7, started 2023-11-14 22:13:19: C:\\Tools\\vesk.exe\n    vesk.exe serve\n"
              "  PID 8, started 2023-11-14 22:13:19: C:\\Tools\\vesk.exe\n    vesk.exe relay run");
}

class LeftoverSearch : public support::FakeTasksTest {
protected:
    // A process started from `program` with `args`, before the check starts.
    std::unique_ptr<support::ChildRun> start(const fs::path& program, const std::vector<std::string>& args,
                                             const std::string& tag) {
        auto child = std::make_unique<support::ChildRun>(program.string(), args, support::private_home_env(root_),
                                                         root_, tag);
        EXPECT_TRUE(support::eventually([&] { return support::process_exe(child->pid()) == program; }));
        return child;
    }
    const fs::path sleep_ = fs::canonical("/bin/sleep");
};

TEST_F(LeftoverSearch, NoCandidateProgramsMeansNoQuery) {
    BufferConsole console;
    EXPECT_TRUE(find_leftover_processes("VeskGateway", {}, now_unix_ms(), {}, console).empty());
    EXPECT_TRUE(tasks().calls().empty());
}

TEST_F(LeftoverSearch, DuplicateProgramsAreAskedForOnce) {
    BufferConsole console;
    const std::vector<TaskInvocation> candidates = {invocation_from_args("C:\\Tools\\vesk.exe", {"serve"}),
                                                    invocation_from_args("c:\\tools\\VESK.EXE", {"relay", "run"})};
    EXPECT_TRUE(find_leftover_processes("VeskGateway", candidates, now_unix_ms(), {}, console).empty());
    const auto calls = tasks().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"], nlohmann::json::array({"process", "C:\\Tools\\vesk.exe"}));
    EXPECT_EQ(console.err_text, "");
}

TEST_F(LeftoverSearch, AProcessThatGoesAwayInTimeIsNotReported) {
    auto child = start(sleep_, {"30", "1"}, "goes");
    const auto candidates = std::vector<TaskInvocation>{invocation_from_args(sleep_.string(), {"30", "1"})};
    const std::int64_t start_ms = now_unix_ms() + 1;
    std::thread stopper([&] {
        std::this_thread::sleep_for(1s);
        child->signal(SIGKILL);
        (void)child->wait_exit(5000ms);
    });
    BufferConsole console;
    const auto found = find_leftover_processes("VeskGateway", candidates, start_ms, {}, console);
    stopper.join();
    EXPECT_TRUE(found.empty());
    EXPECT_GE(tasks().calls().size(), 2u);
    EXPECT_EQ(console.err_text, "");
}

TEST_F(LeftoverSearch, AQueryFailingInTheSecondPassKeepsTheFirstPassRecords) {
    auto first = start(sleep_, {"30", "2"}, "a");
    auto second = start(sleep_, {"30", "2"}, "b");
    const auto candidates = std::vector<TaskInvocation>{invocation_from_args(sleep_.string(), {"30", "2"})};
    tasks().control(R"({"answers": {"powershell process": {"skip": 1, "code": 1, "stderr": "CIM is down.\r\n"}}})");
    BufferConsole console;
    const auto found = find_leftover_processes("VeskGateway", candidates, now_unix_ms() + 1, {}, console);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(static_cast<int>(found[0].pid), std::min(first->pid(), second->pid()));
    EXPECT_EQ(console.err_text,
              "warning: cannot list the processes that may be left over from the scheduled task VeskGateway: "
              "PowerShell failed (exit code: 1): CIM is down\n");
    // Failing at once: the warning and nothing found.
    tasks().control(R"({"answers": {"powershell process": {"code": 1}}})");
    BufferConsole again;
    EXPECT_TRUE(find_leftover_processes("VeskRelay", candidates, now_unix_ms() + 1, {}, again).empty());
    EXPECT_EQ(again.err_text,
              "warning: cannot list the processes that may be left over from the scheduled task VeskRelay: "
              "PowerShell failed (exit code: 1): \n");
}

TEST_F(LeftoverSearch, ProcessesThatStayAreReportedAfterTenSeconds) {
    auto child = start(sleep_, {"60", "3"}, "stays");
    const auto candidates = std::vector<TaskInvocation>{invocation_from_args(sleep_.string(), {"60", "3"})};
    BufferConsole console;
    const auto started = std::chrono::steady_clock::now();
    const auto found = find_leftover_processes("VeskGateway", candidates, now_unix_ms() + 1, {}, console);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(static_cast<int>(found[0].pid), child->pid());
    // Its own pid among the task pids: never named.
    EXPECT_TRUE(find_leftover_processes("VeskGateway", candidates, now_unix_ms() + 1,
                                        {static_cast<std::uint32_t>(child->pid())}, console)
                    .empty());
}

}  // namespace
}  // namespace vesk
