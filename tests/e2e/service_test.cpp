// `vesk install-service` and `vesk uninstall-service` as a user runs them, against the fake
// Task Scheduler (tests/fakes/schtasks and powershell): the task that is registered, the wait
// for its new instance, public_url, left-over gateways (real `vesk serve` processes on
// loopback), removal, and a system without the Task Scheduler.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/tasksys.h"
#include "service/schtasks.h"
#include "state/state.h"
#include "support/child_run.h"
#include "support/proc.h"
#include "support/serve_process.h"
#include "support/service_fixture.h"
#include "support/state_files.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::RunOutcome;

constexpr auto kRunLimit = 60s;

class Service : public support::FakeTasksTest {
protected:
    void SetUp() override {
        support::FakeTasksTest::SetUp();
        env_ = support::private_home_env(root_);
        env_["VESK_FAKE_TASK_STORE"] = tasks().dir().string();
        fs::create_directories(root_ / "scratch");
    }

    RunOutcome vesk(const std::vector<std::string>& args) {
        return support::run_to_end(VESK_BINARY, args, env_, root_ / "scratch", "run", kRunLimit);
    }
    std::string log_path(const char* name = "vesk.log") const { return (config() / name).string(); }
    std::string public_url() {
        const Json doc = support::state_document();
        return doc["settings"].value("public_url", std::string("(missing)"));
    }
    // A task registered directly (not started), as an earlier install leaves one.
    void seed_task(const std::string& name, const std::string& arguments) {
        TaskDefinition d;
        d.user = "DESK\\ann";
        d.command = VESK_BINARY;
        d.arguments = arguments;
        ASSERT_TRUE(register_task(root_, name, d).ok());
        tasks().control("{}");
        fs::remove(tasks().dir() / "calls.jsonl");
    }
    std::vector<fs::path> task_xml_files() const {
        std::vector<fs::path> found;
        if (!fs::exists(config())) return found;
        for (const auto& e : fs::directory_iterator(config())) {
            if (e.path().filename().string().starts_with("task-")) found.push_back(e.path());
        }
        return found;
    }

    std::map<std::string, std::string> env_;
};

TEST_F(Service, InstallsTheGatewayAsATaskThatRunsAtLogon) {
    support::store_settings({{"public_url", json_string("https://old.example:8443")}});
    const auto port = support::free_loopback_port();
    const RunOutcome r = vesk({"install-service", "--port", std::to_string(port)});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "installed scheduled task: VeskGateway (runs at logon)\nlogs: " + log_path() + "\n");
    EXPECT_EQ(r.status, 0);
    const auto task = tasks().task("VeskGateway");
    ASSERT_TRUE(task.has_value());
    const std::string arguments = "serve --bind 127.0.0.1 --port " + std::to_string(port) + " --log-file " + log_path();
    EXPECT_EQ(task->at("arguments"), arguments);
    EXPECT_EQ(task->at("command"), fs::canonical(VESK_BINARY).string());
    EXPECT_EQ(task->at("logon_type"), "InteractiveToken");
    EXPECT_EQ(task->at("policy"), "StopExisting");
    EXPECT_EQ(task->at("user"), *platform::current_user_sam_name());
    // The fake started its own program with the task's arguments, never vesk itself.
    const auto runs = tasks().program_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], nlohmann::json(std::vector<std::string>{
                                   "serve", "--bind", "127.0.0.1", "--port", std::to_string(port), "--log-file",
                                   log_path()}));
    EXPECT_EQ(public_url(), "");
    EXPECT_TRUE(fs::exists(log_path()));
    EXPECT_TRUE(task_xml_files().empty());
    EXPECT_EQ(tasks().schtasks_verbs(), (std::vector<std::string>{"/Create", "/Run", "/Query"}));
}

TEST_F(Service, ABindWithABlankIsQuotedInTheTask) {
    const RunOutcome r = vesk({"install-service", "--bind", "a b\\", "--port", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tasks().task("VeskGateway")->at("arguments"),
              "serve --bind \"a b\\\\\" --port 0 --log-file " + log_path());
    EXPECT_EQ(tasks().program_runs().at(0)["args"][2], "a b\\");
}

TEST_F(Service, PortsOutsideTheRangeAreRefusedBeforeAnythingRuns) {
    support::store_settings({{"public_url", json_string("https://old.example:8443")}});
    for (const char* port : {"70000", "-1", "65536"}) {
        const RunOutcome r = vesk({"install-service", "--port", port});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("vesk: port must be 0-65535, not ") + port + "\n");
    }
    EXPECT_TRUE(tasks().calls().empty());
    EXPECT_EQ(public_url(), "https://old.example:8443");
}

TEST_F(Service, AProgramThatEndsAtOnceIsReportedWithTheTaskState) {
    env_["VESK_FAKE_TASK_PROGRAM"] = "/bin/false";
    support::store_settings({{"public_url", json_string("https://old.example:8443")}});
    const RunOutcome r = vesk({"install-service", "--port", "9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string last_run = tasks().task("VeskGateway")->at("last_run");
    EXPECT_EQ(r.err, "vesk: the scheduled task VeskGateway started a new instance, which no longer runs. "
                     "VeskGateway is enabled, with 0 running instance(s); last run " + last_run +
                     ", last result 0x1. Its log: " + log_path() + "\n");
    // The task exists: public_url stays empty for the gateway that will start at logon.
    EXPECT_EQ(public_url(), "");
}

TEST_F(Service, FailuresBeforeTheStartPutPublicUrlBack) {
    struct Case {
        std::string control;
        std::string err;
    };
    const std::string never_ran =
        "VeskGateway is enabled, with 0 running instance(s); last run 1999-11-30 00:00:00, last result 0x41303.";
    const Case cases[] = {
        {R"({"answers": {"powershell task": {"code": 1, "stderr": "Access denied.\r\n"}}})",
         "vesk: cannot read the scheduled task VeskGateway: PowerShell failed (exit code: 1): Access denied\n"},
        {R"({"answers": {"schtasks /Run": {"code": 1, "stderr": "ERROR: The task is busy.\r\n"}}})",
         "vesk: cannot start the scheduled task VeskGateway: schtasks /Run /TN VeskGateway failed (exit code: 1): "
         "ERROR: The task is busy. " + never_ran + "\n"},
        {R"({"answers": {"powershell task": {"skip": 1, "code": 0, "stdout": "{\"exists\":false}"}}})",
         "vesk: the scheduled task VeskGateway is missing after it was registered. The scheduled task VeskGateway "
         "does not exist.\n"},
    };
    for (const auto& c : cases) {
        support::store_settings({{"public_url", json_string("https://old.example:8443")}});
        tasks().control(c.control);
        const RunOutcome r = vesk({"install-service"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(public_url(), "https://old.example:8443") << c.control;
        EXPECT_TRUE(task_xml_files().empty());
    }
}

TEST_F(Service, AFailingCreateRestoresPublicUrlAndLeavesNoFile) {
    support::store_settings({{"public_url", json_string("https://old.example:8443")}});
    tasks().control(R"({"answers": {"schtasks /Create": {"code": 1, "stderr": "ERROR: Access is denied.\r\n"}}})");
    const RunOutcome r = vesk({"install-service"});
    EXPECT_EQ(r.status, 1);
    const std::string file = tasks().calls().at(1)["args"][5];
    EXPECT_EQ(r.err, "vesk: cannot register the scheduled task VeskGateway: schtasks /Create /F /TN VeskGateway "
                     "/XML " + file + " failed (exit code: 1): ERROR: Access is denied. The scheduled task "
                     "VeskGateway does not exist.\n");
    EXPECT_EQ(public_url(), "https://old.example:8443");
    EXPECT_TRUE(task_xml_files().empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Service, ARelayTaskLeavesPublicUrlAlone) {
    support::store_settings({{"public_url", json_string("https://old.example:8443")}});
    const RunOutcome r = vesk({"install-service", "--relay", "--port", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "installed scheduled task: VeskRelay (runs at logon)\nlogs: " + log_path("vesk-relay.log") + "\n");
    EXPECT_EQ(tasks().task("VeskRelay")->at("arguments"), "relay run --log-file " + log_path("vesk-relay.log"));
    EXPECT_EQ(public_url(), "https://old.example:8443");
}

TEST_F(Service, GatewaysStartedByHandOnTheSamePortAreNamed) {
    const auto port = support::free_loopback_port();
    support::ServeProcess same(VESK_BINARY, root_, {}, false, {}, port);
    support::ServeProcess other(VESK_BINARY, root_, {}, false, {}, support::free_loopback_port());
    ASSERT_TRUE(same.wait_listening()) << same.child().err();
    ASSERT_TRUE(other.wait_listening()) << other.child().err();
    const std::string vesk_path = fs::canonical(VESK_BINARY).string();
    const auto named = [&](const std::string& err, int pid) {
        return err.find("\n  PID " + std::to_string(pid) + ", started ") != std::string::npos;
    };

    const RunOutcome installed = vesk({"install-service", "--port", std::to_string(port)});
    EXPECT_EQ(installed.status, 1);
    EXPECT_EQ(installed.out, "installed scheduled task: VeskGateway (runs at logon)\nlogs: " + log_path() + "\n");
    EXPECT_TRUE(installed.err.starts_with(
        "vesk: 1 process(es) may be left over from the scheduled task VeskGateway, or be another gateway in its "
        "way. None was stopped:\n  PID " + std::to_string(same.child().pid()) + ", started "))
        << installed.err;
    EXPECT_TRUE(installed.err.ends_with(": " + vesk_path + "\n    " + vesk_path + " serve --host 127.0.0.1 --port " +
                                        std::to_string(port) + "\n"))
        << installed.err;
    EXPECT_FALSE(named(installed.err, other.child().pid()));
    EXPECT_TRUE(same.child().running());

    // Removing the task names it again, after the task is gone.
    const RunOutcome removed = vesk({"uninstall-service"});
    EXPECT_EQ(removed.status, 1);
    EXPECT_EQ(removed.out, "removed scheduled task VeskGateway\n");
    EXPECT_TRUE(named(removed.err, same.child().pid())) << removed.err;
    EXPECT_FALSE(named(removed.err, other.child().pid()));
    EXPECT_FALSE(tasks().task("VeskGateway").has_value());
}

TEST_F(Service, UninstallRemovesWhatIsThereAndIsSilentOtherwise) {
    const RunOutcome nothing = vesk({"uninstall-service", "--all"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_EQ(nothing.out, "");
    EXPECT_EQ(nothing.err, "");

    ASSERT_EQ(vesk({"install-service"}).status, 0);
    fs::remove(tasks().dir() / "calls.jsonl");
    const RunOutcome all = vesk({"uninstall-service", "--all"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "removed scheduled task VeskGateway\n");
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(tasks().schtasks_verbs(), (std::vector<std::string>{"/Change", "/End", "/Delete"}));
    EXPECT_FALSE(tasks().task("VeskGateway").has_value());
    // The instance was ended.
    const int pid = tasks().program_runs().at(0)["pid"];
    EXPECT_TRUE(support::eventually([pid] { return ::kill(pid, 0) != 0 || support::process_state(pid) == 'Z'; }));
}

TEST_F(Service, RelayWithAllRemovesOnlyTheRelayAndAStoppedTaskIsNotEnded) {
    seed_task("VeskGateway", "serve");
    seed_task("VeskRelay", "relay run");
    const RunOutcome r = vesk({"uninstall-service", "--relay", "--all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed scheduled task VeskRelay\n");
    EXPECT_EQ(tasks().schtasks_verbs(), (std::vector<std::string>{"/Change", "/Delete"}));
    EXPECT_TRUE(tasks().task("VeskGateway").has_value());
    EXPECT_FALSE(tasks().task("VeskRelay").has_value());
}

TEST_F(Service, AnInstanceThatOutlivesAFailedEndKeepsTheTaskDisabled) {
    ASSERT_EQ(vesk({"install-service"}).status, 0);
    tasks().control(R"({"answers": {"schtasks /End": {"code": 1, "stderr": "ERROR: Access is denied.\r\n"}}})");
    const RunOutcome r = vesk({"uninstall-service"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const auto task = tasks().task("VeskGateway");
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->at("enabled"), false);
    const std::string last_run = task->at("last_run");
    EXPECT_EQ(r.err, "vesk: the scheduled task VeskGateway still runs 10 s after it was stopped (stopping it failed: "
                     "schtasks /End /TN VeskGateway failed (exit code: 1): ERROR: Access is denied); it is disabled, "
                     "not deleted. VeskGateway is disabled, with 1 running instance(s); last run " + last_run +
                     ", last result 0x41301.\n");
}

TEST_F(Service, ADisableRefusedForAnAdministratorsTaskEndsWithTheHint) {
    seed_task("VeskGateway", "serve");
    tasks().control(R"({"owner": "O:BA", "elevated": false,
                        "answers": {"schtasks /Change": {"code": 1, "stderr": "ERROR: Access is denied.\r\n"}}})");
    const RunOutcome r = vesk({"uninstall-service"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("vesk: cannot disable the scheduled task VeskGateway: schtasks /Change /TN "
                                  "VeskGateway /DISABLE failed (exit code: 1): ERROR: Access is denied. VeskGateway "
                                  "is enabled, with 0 running instance(s); last run 1999-11-30 00:00:00, last result "
                                  "0x41303. It belongs to the Administrators group"))
        << r.err;
    EXPECT_TRUE(tasks().task("VeskGateway").has_value());
}

TEST_F(Service, WithoutTheTaskSchedulerTheCommandsSaySo) {
    support::store_settings({{"public_url", json_string("https://old.example:8443")}});
    // Fakes in the working folder and behind a relative PATH entry are never run.
    testing::FakeTaskScheduler::install(root_ / "scratch" / "here");
    testing::FakeTaskScheduler::install(root_ / "scratch" / "here" / "rel");
    const fs::path before = fs::current_path();
    fs::current_path(root_ / "scratch" / "here");
    env_["PATH"] = "rel::.:/usr/bin:/bin";
    const RunOutcome gateway = vesk({"install-service", "--bind", "0.0.0.0", "--port", "9000"});
    const RunOutcome relay = vesk({"install-service", "--relay"});
    const RunOutcome removed = vesk({"uninstall-service", "--all"});
    const RunOutcome bad_port = vesk({"install-service", "--port", "70000"});
    const RunOutcome blank = vesk({"install-service", "--bind", "a b", "--port", "9000"});
    const RunOutcome quote = vesk({"install-service", "--bind", "it's", "--port", "9000"});
    fs::current_path(before);
    EXPECT_EQ(gateway.status, 1);
    EXPECT_EQ(gateway.out, "");
    EXPECT_EQ(gateway.err,
              "vesk: the Windows Task Scheduler (schtasks and powershell) is not available on this system, so "
              "VeskGateway cannot be set to start at logon, and the gateway was not started.\n"
              "  Start it now:       vesk serve --bind 0.0.0.0 --port 9000\n"
              "  Start it at logon:  systemctl --user enable --now vesk (the systemd user unit\n"
              "                      vesk.service); it runs `vesk serve $VESK_SERVE_ARGS`, set in\n"
              "                      ~/.config/tavro-mobile/vesk.env\n");
    EXPECT_EQ(relay.status, 1);
    EXPECT_EQ(relay.err,
              "vesk: the Windows Task Scheduler (schtasks and powershell) is not available on this system, so "
              "VeskRelay cannot be set to start at logon, and the relay bridge was not started.\n"
              "  A phone paired through the relay (a device `vesk add` stored stays paired) reaches this\n"
              "  computer only while the bridge runs.\n"
              "  Start it now:       vesk relay run\n"
              "  Start it at logon:  systemctl --user enable --now vesk-relay (the systemd user unit\n"
              "                      vesk-relay.service)\n"
              "  Next time:          vesk add --no-service pairs a phone without this step\n");
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out + removed.err, "");
    EXPECT_EQ(bad_port.err, "vesk: port must be 0-65535, not 70000\n");
    // The suggested line runs as pasted into a POSIX shell.
    EXPECT_NE(blank.err.find("\n  Start it now:       vesk serve --bind 'a b' --port 9000\n"), std::string::npos)
        << blank.err;
    EXPECT_NE(quote.err.find("\n  Start it now:       vesk serve --bind 'it'\\''s' --port 9000\n"), std::string::npos)
        << quote.err;
    EXPECT_EQ(public_url(), "https://old.example:8443");
    EXPECT_TRUE(tasks().calls().empty());
}

}  // namespace
}  // namespace vesk
