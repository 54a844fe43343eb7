// The PowerShell queries against the fake powershell: the scripts byte for byte, how they are
// encoded, the task and process answers, failures, the time limit and the relay state query.
#include "service/powershell.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "base/base64.h"
#include "platform/tasksys.h"
#include "service/schtasks.h"
#include "support/child_run.h"
#include "support/proc.h"
#include "support/service_fixture.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PowerShellScripts, AreTheServicesTwoScriptsByteForByte) {
    const fs::path dir = fs::path(VESK_FAKES_DIR) / "powershell_scripts";
    EXPECT_EQ(kTaskScript, support::read_file(dir / "task.ps1"));
    EXPECT_EQ(kProcessScript, support::read_file(dir / "processes.ps1"));
    EXPECT_EQ(kTaskScript.size(), 1785u);
    EXPECT_EQ(kProcessScript.size(), 1620u);
    EXPECT_TRUE(kTaskScript.starts_with("\n$ErrorActionPreference = 'Stop'\n"));
    EXPECT_TRUE(kProcessScript.ends_with("    exit 1\n}\n"));
    // Standard base64 of the UTF-16LE code units.
    EXPECT_EQ(encode_powershell_command("ab"), "YQBiAA==");
    EXPECT_EQ(encode_powershell_command("\u20AC?"), "rCA/AA==");
}

class PowerShell : public support::FakeTasksTest {
protected:
    void register_and_run(const std::string& name) {
        TaskDefinition d;
        d.user = "DESK\\ann";
        d.command = "C:\\vesk.exe";
        d.arguments = "relay run --log-file \"C:\\a b\\vesk-relay.log\"";
        ASSERT_TRUE(register_task(root_, name, d).ok());
        ASSERT_TRUE(run_schtasks({"/Run", "/TN", name}).ok());
    }
};

TEST_F(PowerShell, TaskQueriesAnswerFromTheStore) {
    EXPECT_TRUE(std::holds_alternative<TaskAbsent>(query_task_info("VeskRelay")));
    register_and_run("VeskRelay");
    const TaskQuery query = query_task_info("VeskRelay");
    const auto* info = std::get_if<TaskInfo>(&query);
    ASSERT_NE(info, nullptr) << describe_task_state("VeskRelay", query);
    EXPECT_TRUE(info->enabled);
    ASSERT_EQ(info->actions.size(), 1u);
    EXPECT_EQ(info->actions[0].arguments, "relay run --log-file \"C:\\a b\\vesk-relay.log\"");
    ASSERT_EQ(info->instances.size(), 1u);
    EXPECT_EQ(static_cast<int>(info->instances[0].pid), tasks().program_runs().at(0)["pid"].get<int>());
    EXPECT_EQ(tasks().program_runs().at(0)["args"],
              nlohmann::json::array({"relay", "run", "--log-file", "C:\\a b\\vesk-relay.log"}));
    EXPECT_EQ(info->last_result, 0x41301);
    EXPECT_TRUE(relay_task_running());

    // The script's only input is VESK_TASK_NAME.
    const auto calls = tasks().calls();
    EXPECT_EQ(calls.back()["args"], nlohmann::json::array({"state", "VeskRelay"}));
    ASSERT_TRUE(run_schtasks({"/End", "/TN", "VeskRelay"}).ok());
    EXPECT_TRUE(support::eventually([] {
        const TaskQuery q = query_task_info("VeskRelay");
        const auto* i = std::get_if<TaskInfo>(&q);
        return i != nullptr && i->instances.empty();
    }));
    EXPECT_FALSE(relay_task_running());
    EXPECT_EQ(std::get<TaskInfo>(query_task_info("VeskRelay")).last_result, 0x41306);
}

TEST_F(PowerShell, OwnerElevationAndByteOrderMarkAsScripted) {
    register_and_run("VeskGateway");
    tasks().control(R"({"owner": "O:BA", "elevated": false, "bom": true})");
    const TaskQuery query = query_task_info("VeskGateway");
    ASSERT_TRUE(std::holds_alternative<TaskInfo>(query));
    EXPECT_EQ(std::get<TaskInfo>(query).owner, "BA");
    EXPECT_NE(describe_task_state("VeskGateway", query).find("Administrators group"), std::string::npos);
}

TEST_F(PowerShell, FailuresCarryTheStandardErrorText) {
    tasks().control(R"({"answers": {"powershell task": {"code": 1, "stderr": "Access denied.\r\n", "stdout": "x"},
                                   "powershell process": {"code": 0, "stdout": "not json"}}})");
    const TaskQuery query = query_task_info("VeskGateway");
    ASSERT_TRUE(std::holds_alternative<Error>(query));
    EXPECT_EQ(std::get<Error>(query).text(), "PowerShell failed (exit code: 1): Access denied");
    auto processes = list_task_processes({"/x"});
    ASSERT_FALSE(processes.ok());
    EXPECT_EQ(processes.error().text(),
              "unexpected process listing: Expecting value: line 1 column 1 (char 0)");
}

TEST_F(PowerShell, ProcessListingReadsTheRunningPrograms) {
    // A child started from the real path of sleep, with two intervals.
    const fs::path sleep = fs::canonical("/bin/sleep");
    support::ChildRun child(sleep.string(), {"30", "1"}, support::private_home_env(root_),
                            root_, "sleeper");
    ASSERT_TRUE(support::eventually([&] { return support::process_exe(child.pid()) == sleep; }));
    // Paths are matched ignoring case; a path given twice is still one process.
    std::string upper = sleep.string();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto answer = list_task_processes({upper, "/no/such/program"});
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->user, *platform::current_user_sid());
    const ProcessRecord* found = nullptr;
    for (const auto& record : answer->processes) {
        if (static_cast<int>(record.pid) == child.pid()) found = &record;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->path, sleep.string());
    EXPECT_EQ(found->command_line, sleep.string() + " 30 1");
    EXPECT_EQ(found->owner, answer->user);
    ASSERT_TRUE(found->created_ms.has_value());
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(*found->created_ms, now_ms);
    EXPECT_GT(*found->created_ms, now_ms - 60'000);
    EXPECT_EQ(found->created.size(), std::string("2024-01-01 00:00:00").size());
    EXPECT_EQ(tasks().calls().back()["args"][1], upper + "\n/no/such/program");
}

TEST_F(PowerShell, AHangingQueryIsKilledAfterThirtySeconds) {
    tasks().control(R"({"answers": {"powershell task": {"hang": true}}})");
    const TaskQuery query = query_task_info("VeskGateway");
    ASSERT_TRUE(std::holds_alternative<Error>(query));
    EXPECT_EQ(std::get<Error>(query).text(), "PowerShell did not finish within 30 s");
    const int pid = tasks().calls().at(0)["pid"].get<int>();
    EXPECT_TRUE(support::eventually([pid] { return ::kill(pid, 0) != 0; }, 10000ms)) << "still running";
}

TEST_F(PowerShell, RelayStateQueryKeepsItsOwnTimeLimitAndFailsClosed) {
    EXPECT_FALSE(relay_task_running());  // no such task: the query fails
    register_and_run("VeskRelay");
    tasks().control(R"({"answers": {"powershell state": {"hang": true}}})");
    EXPECT_FALSE(relay_task_running(500ms));
    // The hanging query was killed and reaped, not left behind.
    const int pid = tasks().calls().back()["pid"].get<int>();
    EXPECT_TRUE(support::eventually([pid] { return ::kill(pid, 0) != 0; }, 10000ms)) << "still running";
    EXPECT_EQ(kRelayStateQueryTimeout, std::chrono::seconds(10));
    tasks().control(R"({"answers": {"powershell state": {"code": 0, "stdout": " RUNNING \r\n"}}})");
    EXPECT_TRUE(relay_task_running());
    tasks().control(R"({"answers": {"powershell state": {"code": 0, "stdout": "Running now"}}})");
    EXPECT_FALSE(relay_task_running());
    const support::ScopedEnv path("PATH", std::string("/usr/bin:/bin"));
    EXPECT_FALSE(relay_task_running());
}

}  // namespace
}  // namespace vesk
