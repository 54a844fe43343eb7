// The core state over the fake core daemon and the fake desktop app: the answer without a core,
// the steps in their order with the documents of each machine, the failures that end the
// computation or only add to "errors", `tavro-app ls` that fails, stalls or is abandoned, and
// the long-poll of the core kind.
#include "desktop/corestate.h"

#include <sys/stat.h>

#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/changes.h"
#include "async/taskguard.h"
#include "fakes/fake_core.h"
#include "support/proc.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeApp;
using testing::FakeCore;

Json J(const std::string& text) { return Json::parse(text); }

std::string shown(const Result<Json>& result) {
    return result ? result.value().dump() : "! " + result.error().text();
}

awaitable<std::optional<Result<Json>>> state_task(std::shared_ptr<CoreClient> client) {
    auto computing = core_state(*client);
    Result<Json> result = co_await std::move(computing);
    co_return std::optional<Result<Json>>(std::move(result));
}

class CoreStateTest : public support::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        ASSERT_TRUE(home_.made());
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    Result<Json> state(const std::shared_ptr<CoreClient>& client) {
        return std::move(*asio::co_spawn(rt_->executor(), state_task(client), asio::use_future).get());
    }
    // The log lines of both fakes, written to one file so their order shows: the daemon's
    // methods as "core <method> <params>", the app's calls as "app <args...>".
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (const auto& entry : core_.entries()) {
            if (entry.is_array()) {
                std::string line = "app";
                for (const auto& arg : entry) line += " " + arg.get<std::string>();
                out.push_back(line);
            } else if (entry.contains("line")) {
                const auto request = Json::parse(entry["line"].get<std::string>());
                out.push_back("core " + request["method"].get<std::string>() + " " + request["params"].dump());
            }
        }
        return out;
    }
    void log_both_to_one_file() const { ::setenv("FAKE_APP_LOG", core_.log_path().c_str(), 1); }

    support::TempDir home_{"vesk-core-state-home"};
    FakeCore core_;
    std::shared_ptr<CoreClient> client_ = std::make_shared<CoreClient>(FakeCore::program());
};

TEST_F(CoreStateTest, WithoutACoreNothingIsStarted) {
    auto none = std::make_shared<CoreClient>(std::nullopt);
    EXPECT_EQ(shown(state(none)), R"({"available":false,"app":false,"spaces":[],"terminals":{}})");
    FakeApp app;
    EXPECT_EQ(shown(state(none)), R"({"available":false,"app":true,"spaces":[],"terminals":{}})");
    EXPECT_TRUE(app.calls().empty());
    EXPECT_TRUE(core_.entries().empty());
}

TEST_F(CoreStateTest, TheStepsInTheirOrder) {
    FakeApp app;
    log_both_to_one_file();
    app.script(J(R"({"ls": {"json": {"spaces": [{"id": "s1", "name": "From the app"}]}}})"));
    core_.script(J(R"({"methods": {
        "terminal.list": {"result": {"terminals": [
            {"address": "t1", "status": {"app": "claude", "state": "working"}, "foreground": {"cwd": "/work/proj"}},
            {"address": "m1/t2", "labels": {"tavro.space": "s2", "where": "Remote / x"}}]}},
        "machine.list": {"result": {"machines": ["m1", {"name": "m2", "temporary": true}, "m1"]}},
        "doc.get": [
            {"result": {"value": {"spaces": [{"id": "s1", "tabs": [{"id": "tab1", "name": "T",
                "root": {"type": "block", "content": {"terminal": "t1"}}}]}, {"id": "s9", "folder": "/srv/x"}]}}},
            {"result": {"value": {"spaces": [{"id": "s2"}]}}}
        ]
    }})"));
    EXPECT_EQ(shown(state(client_)),
              R"({"available":true,"app":true,"spaces":[)"
              R"({"id":"s1","name":"From the app","machine":"","folder":"","tabs":[{"id":"tab1","name":"T","root":{"type":"block","id":"","terminal":"t1"}}]},)"
              R"({"id":"s9","name":"x","machine":"","folder":"/srv/x","tabs":[]},)"
              R"({"id":"m1/s2","name":"Remote","machine":"m1","folder":"","tabs":[]}],)"
              R"("terminals":{"t1":{"agent":"claude","status":"working","cwd":"/work/proj","title":"","parent":"","status_ms":0,"state":""},)"
              R"("m1/t2":{"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""}},)"
              R"("errors":[]})");
    EXPECT_EQ(steps(), (std::vector<std::string>{
                           "core hello {\"generation\":1}", "core terminal.list {}", "core machine.list {}", "app ls",
                           "core doc.get {\"name\":\"tavro-app\"}", "core doc.get {\"name\":\"tavro-app\",\"on\":\"m1\"}"}));
}

TEST_F(CoreStateTest, DocumentFailuresGoToErrors) {
    core_.script(J(R"({"methods": {
        "machine.list": {"result": ["m1", "m2"]},
        "doc.get": [{"error": {"message": "no document"}}, {"silent": true}]
    }})"));
    const auto start = Clock::now();
    const auto answer = state(client_);
    EXPECT_GE(Clock::now() - start, 9500ms);
    ASSERT_TRUE(answer) << answer.error().text();
    // m2 was asked of a new daemon, greeted first, whose answers start again from the first.
    EXPECT_EQ(answer.value()["errors"].dump(),
              R"(["local: no document","m1: tavro-core did not answer: TimeoutError","m2: no document"])");
    EXPECT_EQ(answer.value()["spaces"].dump(), "[]");
    EXPECT_EQ(core_.daemon_pids().size(), 2u);
    EXPECT_EQ(core_.methods(), (std::vector<std::string>{"hello", "terminal.list", "machine.list", "doc.get", "doc.get",
                                                         "hello", "doc.get"}));
    EXPECT_EQ(core_.request_lines().back(),
              "{\"jsonrpc\": \"2.0\", \"id\": 7, \"method\": \"doc.get\", \"params\": {\"name\": \"tavro-app\", \"on\": \"m2\"}}\n");
}

TEST_F(CoreStateTest, FailuresThatEndTheComputationAndOnesThatDoNot) {
    core_.script(J(R"({"methods": {"terminal.list": {"error": {"message": "core is busy"}}}})"));
    EXPECT_EQ(shown(state(client_)), "! core is busy");

    core_.script(J(R"({"methods": {"machine.list": {"error": {"message": "no machines here"}},
                                   "doc.get": {"result": {"value": {"spaces": [{"id": "only"}]}}}}})"));
    auto client = std::make_shared<CoreClient>(FakeCore::program());
    const auto local_only = state(client);
    ASSERT_TRUE(local_only);
    EXPECT_EQ(local_only.value()["spaces"].dump(), R"([{"id":"only","name":"~","machine":"","folder":"","tabs":[]}])");
    EXPECT_EQ(local_only.value()["errors"].dump(), "[]");

    const auto not_executable = home_.path() / "tavro-core";
    support::write_file(not_executable, "#!/bin/sh\n");
    ::chmod(not_executable.c_str(), 0644);
    const auto failed = state(std::make_shared<CoreClient>(not_executable.string()));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_core_start_failure(failed.error()));
}

TEST_F(CoreStateTest, AnAppListingThatFailsOrStallsNamesNothing) {
    FakeApp app;
    core_.script(J(R"({"methods": {"doc.get": {"result": {"value": {"spaces": [{"id": "s1"}]}}}}})"));
    const std::string pid_file = (app.dir() / "ls.pid").string();
    const std::vector<Json> listings = {
        J(R"({"stdout": ""})"),
        J(R"({"stdout": "not json", "exit": 1})"),
        J(R"({"json": {"spaces": [{"id": "s1", "name": "late"}]}, "delay": 6, "pid_file": ")" + pid_file + R"("})"),
    };
    for (const Json& listing : listings) {
        app.script(Json::object({{"ls", listing}}));
        const auto start = Clock::now();
        const auto answer = state(client_);
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer.value()["spaces"][0]["name"], "~") << listing.dump();
        EXPECT_LT(Clock::now() - start, 5500ms) << listing.dump();
    }
    // The stalled one was killed at its three seconds.
    const int pid = std::stoi(support::read_file(pid_file));
    EXPECT_TRUE(support::eventually([pid] { return !support::process_state(pid).has_value(); }));
}

TEST_F(CoreStateTest, AnAbandonedComputationLeavesNoAppBehind) {
    FakeApp app;
    const std::string pid_file = (app.dir() / "ls.pid").string();
    app.script(Json::object({{"ls", Json::object({{"delay", 30}, {"pid_file", pid_file}})}}));
    auto computing = [](std::shared_ptr<CoreClient> client) -> awaitable<void> {
        auto running = core_state(*client);
        (void)co_await std::move(running);
    };
    TaskGuard task = spawn_on(rt_->executor(), computing(client_));
    ASSERT_TRUE(support::eventually([&] { return std::filesystem::exists(pid_file); }, 10000ms));
    const int pid = std::stoi(support::read_file(pid_file));
    task.abort();
    EXPECT_TRUE(support::eventually([pid] { return !support::process_state(pid).has_value(); }));
}

awaitable<std::optional<LongpollOutcome>> wait_task(std::shared_ptr<CoreClient> client,
                                                    std::optional<std::chrono::nanoseconds> wait, std::string v) {
    auto waiting = longpoll_wait_core(std::move(client), "device", wait, std::move(v));
    LongpollOutcome outcome = co_await std::move(waiting);
    co_return std::optional<LongpollOutcome>(std::move(outcome));
}

TEST_F(CoreStateTest, TheLongPollComputesAgainAfterAChangeNotice) {
    core_.script(J(R"({"methods": {"terminal.list": [{"result": []}, {"result": []}, {"result": [{"address": "t1"}]}]}})"));
    auto once = *asio::co_spawn(rt_->executor(), wait_task(client_, std::nullopt, ""), asio::use_future).get();
    ASSERT_TRUE(once.result);
    EXPECT_TRUE(once.waited);
    EXPECT_EQ((*once.result)->at("terminals").dump(), "{}");

    auto waiting = asio::co_spawn(rt_->executor(), wait_task(client_, 20s, once.version), asio::use_future);
    auto terminal_lists = [&] {
        const auto methods = core_.methods();
        return std::count(methods.begin(), methods.end(), "terminal.list");
    };
    ASSERT_TRUE(support::eventually([&] { return terminal_lists() == 2; }, 10000ms));
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);  // the same state: it waits on
    const auto noticed = Clock::now();
    notify_state_changed();
    ASSERT_EQ(waiting.wait_for(15s), std::future_status::ready);
    const auto outcome = *waiting.get();
    // Woken by the notice, well before the 2 s re-check would have come.
    EXPECT_LT(Clock::now() - noticed, 1500ms);
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.waited);
    EXPECT_NE(outcome.version, once.version);
    EXPECT_EQ((*outcome.result)->at("terminals").dump(),
              R"({"t1":{"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""}})");
    EXPECT_EQ(terminal_lists(), 3);
}

TEST_F(CoreStateTest, AFailedComputationEndsTheWait) {
    core_.script(J(R"({"methods": {"terminal.list": [{"result": []}, {"error": {"message": "gone"}}]}})"));
    auto once = *asio::co_spawn(rt_->executor(), wait_task(client_, std::nullopt, ""), asio::use_future).get();
    ASSERT_TRUE(once.result);
    auto failed = *asio::co_spawn(rt_->executor(), wait_task(client_, 20s, once.version), asio::use_future).get();
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(longpoll_error_text(failed.result.release_error()), "CoreError('gone')");
}

}  // namespace
}  // namespace vesk
