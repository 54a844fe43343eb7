// The desktop app's layout commands run through the fake tavro-app: the argument lists it
// gets, the answers it gives through its two outputs, the checks that come before it is looked
// up, a start failure, and an app that does not finish or whose caller leaves.
#include "desktop/appcommand.h"

#include <sys/stat.h>

#include <asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/taskguard.h"
#include "desktop/coreclient.h"
#include "fakes/fake_core.h"
#include "support/proc.h"
#include "support/runtime.h"
#include "support/strings.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeApp;
using Calls = std::vector<std::vector<std::string>>;

Json J(const std::string& text) { return Json::parse(text); }

awaitable<std::optional<Result<Json>>> command_task(Json command, Json args) {
    auto running = app_layout_command(std::move(command), std::move(args));
    Result<Json> result = co_await std::move(running);
    co_return std::optional<Result<Json>>(std::move(result));
}

class AppCommandTest : public support::RuntimeTest {
protected:
    Result<Json> run(const std::string& command, const std::string& args) {
        return std::move(*asio::co_spawn(rt_->executor(), command_task(J(command), J(args)), asio::use_future).get());
    }
    std::string shown(const std::string& command, const std::string& args) {
        auto result = run(command, args);
        return result ? result.value().dump() : "! " + result.error().text();
    }
    FakeApp app_;
};

TEST_F(AppCommandTest, TheAppGetsTheOptionsInTheOrderOfTheArguments) {
    EXPECT_EQ(shown(R"("layout.resize")", R"({"id": "s", "weight": 0.5})"), R"({"ok":true})");
    EXPECT_EQ(shown(R"("pane.split")", R"({"pane": "p1", "direction": "down"})"), R"({"ok":true})");
    EXPECT_EQ(shown(R"("tab.select")", "{}"), R"({"ok":true})");
    EXPECT_EQ(shown(R"("tab.new")", R"({"name": "a -x"})"), R"({"ok":true})");
    EXPECT_EQ(app_.calls(), (Calls{{"do", "layout.resize", "--id", "s", "--weight", "0.5000"},
                                   {"do", "pane.split", "--pane", "p1", "--direction", "down"},
                                   {"do", "tab.select"},
                                   {"do", "tab.new", "--name", "a -x"}}));
}

TEST_F(AppCommandTest, RefusedArgumentsNeverReachTheApp) {
    EXPECT_EQ(shown(R"("tab.new")", R"({"pane": "x"})"), "! tab.new does not take 'pane'");
    EXPECT_EQ(shown(R"("tab.new")", R"({"name": "-x"})"), "! bad name");
    EXPECT_EQ(shown(R"("layout.resize")", R"({"weight": 0.00001})"), "! weight must be in (0, 1]");
    EXPECT_EQ(shown("null", "{}"), "! command not allowed: None");
    EXPECT_TRUE(app_.calls().empty());
    // The app is looked for only once the arguments have passed.
    ::setenv("VESK_TAVRO_APP_PATH", (app_.dir() / "missing").c_str(), 1);
    EXPECT_EQ(shown(R"("tab.new")", R"({"pane": "x"})"), "! tab.new does not take 'pane'");
    EXPECT_EQ(shown(R"("tab.select")", "{}"), "! tavro-app is not installed on this host");
}

TEST_F(AppCommandTest, TheAnswerComesFromTheOutputsOfTheApp) {
    struct Case {
        const char* answer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"stdout": ""})", "{}"},
        {R"({"json": [1, 2], "exit": 3})", R"({"result":[1,2]})"},
        {R"({"json": {"error": false, "done": 1}})", R"({"error":false,"done":1})"},
        {R"({"json": {"error": "no such tab"}})", "! no such tab"},
        {R"({"stdout": "  garbled output  \n"})", "! garbled output"},
        {R"({"stdout": "garbled", "stderr": "\n  the real reason\n", "exit": 1})", "! the real reason"},
        {R"({"stdout_hex": "ff7b"})", "! \xef\xbf\xbd{"},
    };
    for (const Case& c : cases) {
        app_.script(Json::object({{"do", J(c.answer)}}));
        EXPECT_EQ(shown(R"("tab.select")", "{}"), c.expected) << c.answer;
    }
}

TEST_F(AppCommandTest, AnAppThatCannotStart) {
    const auto plain = app_.dir() / "tavro-app";
    support::write_file(plain, "#!/bin/sh\n");
    ::chmod(plain.c_str(), 0644);
    ::setenv("VESK_TAVRO_APP_PATH", plain.c_str(), 1);
    auto failed = run(R"("tab.select")", "{}");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_core_start_failure(failed.error()));
    EXPECT_EQ(failed.error().text(), "Permission denied (os error 13)");
}

TEST_F(AppCommandTest, AnAppThatDoesNotFinishIsKilledAtFifteenSeconds) {
    const std::string pid_file = (app_.dir() / "do.pid").string();
    app_.script(Json::object({{"do", Json::object({{"delay", 20}, {"pid_file", pid_file}, {"json", {{"late", true}}}})}}));
    const auto start = Clock::now();
    EXPECT_EQ(shown(R"("tab.select")", "{}"), "! the Tavro app did not answer");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 14500ms);
    EXPECT_LT(took, 19s);
    const int pid = std::stoi(support::read_file(pid_file));
    EXPECT_TRUE(support::eventually([pid] { return !support::process_state(pid).has_value(); }));
}

TEST_F(AppCommandTest, AnAbandonedCommandLeavesNoAppBehind) {
    const std::string pid_file = (app_.dir() / "do.pid").string();
    app_.script(Json::object({{"do", Json::object({{"delay", 30}, {"pid_file", pid_file}})}}));
    auto running = [](Json command) -> awaitable<void> {
        auto op = app_layout_command(std::move(command), Json::object());
        (void)co_await std::move(op);
    };
    TaskGuard task = spawn_on(rt_->executor(), running(Json("tab.select")));
    ASSERT_TRUE(support::eventually([&] { return std::filesystem::exists(pid_file); }, 10000ms));
    const int pid = std::stoi(support::read_file(pid_file));
    task.abort();
    EXPECT_TRUE(support::eventually([pid] { return !support::process_state(pid).has_value(); }));
}

}  // namespace
}  // namespace vesk
