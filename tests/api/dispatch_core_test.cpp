// The dispatcher's desktop-app routes over a real loopback connection, with the fake core daemon
// and the fake desktop app: /api/core/do in its ok, not-ok and 500 forms with one change notice
// each, and /api/core/state in the long-poll form, its failures as 500, and the one core client
// of the server.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/dispatch.h"
#include "async/changes.h"
#include "fakes/fake_core.h"
#include "gateway/longpoll.h"
#include "support/api_exchange.h"
#include "support/runtime.h"
#include "support/server_state.h"
#include "support/strings.h"

namespace vesk {
namespace {

using testing::FakeApp;
using testing::FakeCore;
using Calls = std::vector<std::vector<std::string>>;

class CoreRoutesTest : public support::PrivateHomeRuntimeTest {
protected:
    CoreRoutesTest() : PrivateHomeRuntimeTest("vesk-core-routes") {}
    void SetUp() override {
        PrivateHomeRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        state_ = support::make_server_state(false);
        ASSERT_TRUE(state_);
        ::setenv("VESK_CORE_PATH", FakeCore::program().c_str(), 1);
    }
    void TearDown() override {
        state_.reset();
        PrivateHomeRuntimeTest::TearDown();
        ::unsetenv("VESK_CORE_PATH");
    }
    support::ApiExchange get(const std::string& target) {
        return support::exchange_api(rt_->executor(), state_, support::api_request("GET", target), device_);
    }
    support::ApiExchange post(const std::string& target, std::string body) {
        return support::exchange_api(rt_->executor(), state_, support::api_request("POST", target, std::move(body)),
                                     device_);
    }

    FakeCore core_;
    FakeApp app_;
    ServerStatePtr state_;
    Json device_ = Json::parse(R"({"id": "dev1", "name": "phone", "hash": "h"})");
};

TEST_F(CoreRoutesTest, CoreDoAnswersAndCountsOneChangeEach) {
    struct Case {
        const char* body;
        int status;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {R"({"command": "tab.select", "args": {"id": "t1"}})", 200, R"({"ok": true, "result": {"ok": true}})"},
        {R"({"command": "tab.select"})", 200, R"({"ok": true, "result": {"ok": true}})"},
        {R"({"command": "tab.select", "args": null})", 200, R"({"ok": true, "result": {"ok": true}})"},
        {R"({"command": "tab.select", "args": []})", 200, R"({"ok": true, "result": {"ok": true}})"},
        {R"({"command": "tab.new", "args": {"pane": "x"}})", 200, R"({"ok": false, "error": "tab.new does not take 'pane'"})"},
        {R"({"command": "layout.resize", "args": {"id": "s", "weight": 1.5}})", 200,
         R"({"ok": false, "error": "weight must be in (0, 1]"})"},
        {R"({"command": "layout.resize", "args": {"id": "s", "weight": 0.00001}})", 200,
         R"({"ok": false, "error": "weight must be in (0, 1]"})"},
        {R"({"command": "tab.new", "args": {"name": "-x"}})", 200, R"({"ok": false, "error": "bad name"})"},
        {R"({"args": {}})", 200, R"({"ok": false, "error": "command not allowed: None"})"},
        {"not json", 200, R"({"ok": false, "error": "command not allowed: None"})"},
    };
    for (const Case& c : cases) {
        const std::uint64_t before = state_change_counter();
        auto ex = post("/api/core/do", c.body);
        EXPECT_TRUE(ex.answered()) << c.body;
        EXPECT_EQ(ex.status, c.status) << c.body;
        EXPECT_EQ(ex.body, c.answer) << c.body;
        EXPECT_EQ(state_change_counter(), before + 1) << c.body;
    }
    EXPECT_EQ(app_.calls(), (Calls{{"do", "tab.select", "--id", "t1"}, {"do", "tab.select"}, {"do", "tab.select"},
                                   {"do", "tab.select"}}));

    app_.script(Json::parse(R"({"do": {"json": {"error": "no such tab"}}})"));
    EXPECT_EQ(post("/api/core/do", R"({"command": "tab.select"})").body, R"({"ok": false, "error": "no such tab"})");

    // An app that cannot be started: the operating system's error as a failure of the server.
    const auto plain = dir_ / "tavro-app";
    support::write_file(plain, "#!/bin/sh\n");
    ::chmod(plain.c_str(), 0644);
    ::setenv("VESK_TAVRO_APP_PATH", plain.c_str(), 1);
    const std::uint64_t before = state_change_counter();
    auto failed = post("/api/core/do", R"({"command": "tab.select"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"x({"error": "OSError('Permission denied (os error 13)')"})x");
    EXPECT_EQ(state_change_counter(), before + 1);
    EXPECT_TRUE(get("/api/core/do").not_found());
}

TEST_F(CoreRoutesTest, CoreStateInTheLongPollFormFromOneClient) {
    core_.script(Json::parse(R"({"methods": {"terminal.list": {"result": [{"address": "t1", "title": "x"}]}}})"));
    auto first = get("/api/core/state");
    ASSERT_EQ(first.status, 200) << first.bytes;
    const auto answer = Json::parse(first.body);
    const std::string result =
        R"({"available": true, "app": true, "spaces": [], "terminals": {"t1": {"agent": "", "status": "", "cwd": "", )"
        R"("title": "x", "parent": "", "status_ms": 0, "state": ""}}, "errors": []})";
    EXPECT_EQ(first.body, R"({"ok": true, "result": )" + result + R"(, "version": ")" +
                              state_version_tag(answer["result"]) + R"(", "waited": true})");
    // The same tag and a wait: answered at the wait's end, from the same daemon.
    auto second = get("/api/core/state?wait=0.5&v=" + answer["version"].get<std::string>());
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(core_.daemon_pids().size(), 1u);
    EXPECT_EQ(core_.methods(), (std::vector<std::string>{"hello", "terminal.list", "machine.list", "doc.get",
                                                         "terminal.list", "machine.list", "doc.get"}));
    EXPECT_TRUE(post("/api/core/state", "{}").not_found());
}

TEST_F(CoreRoutesTest, CoreStateFailuresAreAnsweredWith500) {
    core_.script(Json::parse(R"({"methods": {"terminal.list": {"error": {"message": "it's busy"}}}})"));
    auto failed = get("/api/core/state");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"x({"error": "CoreError(\"it's busy\")"})x");
}

TEST_F(CoreRoutesTest, WithoutACoreNothingStarts) {
    ::setenv("VESK_CORE_PATH", dir_.c_str(), 1);  // a folder: no core, and no search
    ::unsetenv("VESK_TAVRO_APP_PATH");
    auto ex = get("/api/core/state");
    ASSERT_EQ(ex.status, 200);
    const Json unavailable = Json::parse(R"({"available": false, "app": false, "spaces": [], "terminals": {}})");
    EXPECT_EQ(ex.body, R"({"ok": true, "result": {"available": false, "app": false, "spaces": [], "terminals": {}}, )"
                       R"("version": ")" + state_version_tag(unavailable) + R"(", "waited": true})");
    EXPECT_TRUE(core_.entries().empty());
}

}  // namespace
}  // namespace vesk
