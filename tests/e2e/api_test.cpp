// The /api surface through a real `vesk serve` (plain HTTP on loopback) with the fake tavro:
// a paired device asks for the state and drives tavro, and the router answers the
// dispatcher's outcomes (404, 400, 502) and the route texts with their statuses.
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "support/api_call.h"
#include "support/pairing.h"
#include "support/serve_fixture.h"
#include "support/serve_process.h"
#include "support/strings.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

using Answer = support::ApiAnswer;

class ApiEndToEnd : public support::ServeFixture<> {
protected:
    ApiEndToEnd() : ServeFixture("vesk-e2e-api") {}
    void SetUp() override {
        ServeFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(start({"--insecure"}, {{"VESK_TAVRO_PATH", testing::FakeTavro::program()},
                                                       {"FAKE_TAVRO_LOG", fake_.log_path()},
                                                       {"FAKE_TAVRO_SCENARIO", fake_.scenario_path()},
                                                       {"VESK_UPLOAD_MAX_MB", "5"},
                                                       {"COMPUTERNAME", "E2EHOST"},
                                                       {"USER", "tester"}}));
        const auto paired = support::pair_device(VESK_BINARY, home(), serve_->port());
        ASSERT_FALSE(paired.token.empty());
        token_ = paired.token;
        device_id_ = paired.device;
        fake_.clear_calls();
    }

    // One request on its own connection, with the bearer token unless `with_token` is false.
    Answer send(const std::string& request_line, const std::string& body = "", bool with_token = true) {
        return support::api_call(serve_->port(), with_token ? token_ : "", request_line, body);
    }

    testing::FakeTavro fake_;
    std::string token_;
    std::string device_id_;
};

TEST_F(ApiEndToEnd, StateOfTheHost) {
    fake_.script({{"session list", {{"json", nlohmann::ordered_json::parse(R"({"sessions": [{"name": "main", "running": true}]})")}}}});
    const Answer state = send("GET /api/state");
    ASSERT_EQ(state.status, 200) << state.head << state.body;
    EXPECT_NE(state.head.find("\r\nContent-Type: application/json; charset=utf-8"), std::string::npos);
    EXPECT_NE(state.head.find("\r\nCache-Control: no-store"), std::string::npos);
    const std::string expected =
        R"({"host": "E2EHOST", "user": "tester", "tavro": ")" + testing::FakeTavro::program() +
        R"(", "core": "", "tavro_error": "", "sessions": [{"name": "main", "running": true}], "agents": [], )"
        R"("device": {"id": ")" + device_id_ + R"(", "name": "e2e phone"}, "terminals": 0, "tls": false, )"
        R"("features": ["upload", "agent.new", "commands", "agent.new.workspace", "agent.new.workspace.fresh", )"
        R"("scroll.repeat", "pty.close", "upload.files", "download", "hosted-push", "upload.video", "wait", )"
        R"("upload.limit"], "version": "1.9.0", "upload_max_bytes": 5242880, "upload_max_fixed": true})";
    EXPECT_EQ(state.body, expected);
    EXPECT_EQ(fake_.calls(), (Calls{{"session", "list", "--json"}, {"agent", "list"}}));
}

TEST_F(ApiEndToEnd, RouterAnswersTheOutcomes) {
    struct Case {
        const char* request_line;
        const char* body;
        int status;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"GET /api/nothing", "", 404, R"({"error": "not found"})"},
        {"GET /api/keys", "", 404, R"({"error": "not found"})"},
        {"GET /api/tui/do", "", 404, R"({"error": "not found"})"},
        {"POST /api/keys", R"({"target": "p1", "keys": "x"})", 400, R"({"error": "target and keys required"})"},
        {"POST /api/keys", R"({"target": "p1", "keys": []})", 502, R"({"error": "no keys given", "detail": null})"},
        {"GET /api/pane/read?pane=p1&lines=abc", "", 400,
         R"({"error": "invalid literal for int() with base 10: 'abc'"})"},
        {"POST /api/upload/limit", R"({"mb": 8})", 409,
         R"({"error": "\u4e0a\u9650\u7531\u4e3b\u673a\u7684 VESK_UPLOAD_MAX_MB \u8bbe\u5b9a\uff0c\u8bf7\u5728\u4e3b\u673a\u4e0a\u4fee\u6539"})"},
        {"POST /api/keys", R"({"target": "p1", "keys": ["Enter", "--help"]})", 200,
         R"({"ok": true, "result": {"ok": true}})"},
        {"POST /api/devices/revoke", R"({"id": "someone else"})", 200, R"({"ok": false})"},
    };
    for (const Case& c : cases) {
        const Answer answer = send(c.request_line, c.body);
        EXPECT_EQ(answer.status, c.status) << c.request_line << " " << c.body << "\n" << answer.head;
        EXPECT_EQ(answer.body, c.answer) << c.request_line << " " << c.body;
    }
    EXPECT_EQ(fake_.calls(), (Calls{{"pane", "send-keys", "p1", "--", "Enter", "--help"}}));

    const Answer self = send("POST /api/devices/revoke", R"({"id": ")" + device_id_ + R"("})");
    EXPECT_EQ(self.status, 400);
    EXPECT_EQ(self.body, R"({"error": "cannot revoke self"})");
    const Answer devices = send("GET /api/devices");
    ASSERT_EQ(devices.status, 200);
    const auto listed = nlohmann::ordered_json::parse(devices.body);
    ASSERT_EQ(listed["devices"].size(), 1u);
    EXPECT_EQ(listed["devices"][0]["name"], "e2e phone");
    EXPECT_FALSE(listed["devices"][0].contains("hash"));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The workspace view through the real server: an action answered in the ok form, a held wait
// on /api/tui/state ended by an action that changes tavro's layout, and pane history.
TEST_F(ApiEndToEnd, WorkspaceViewRoutes) {
    const auto snapshot = [](const char* label) {
        nlohmann::ordered_json snap = nlohmann::ordered_json::parse(
            R"({"workspaces": [{"workspace_id": "w1"}], "panes": [{"pane_id": "p1", "tab_id": "t1"}], "layouts": []})");
        snap["tabs"] = nlohmann::ordered_json::array({{{"tab_id", "t1"}, {"workspace_id", "w1"}, {"label", label}}});
        return nlohmann::ordered_json{{"json", {{"result", {{"snapshot", snap}}}}}};
    };
    fake_.script({{"api snapshot", snapshot("one")}});
    EXPECT_EQ(send("POST /api/tui/do", R"({"command": "tab.new", "args": {"space": ""}})").body,
              R"({"ok": false, "error": "bad space: ''"})");
    const auto first = nlohmann::ordered_json::parse(send("GET /api/tui/state").body);
    const std::string version = first["version"].get<std::string>();
    ASSERT_EQ(version.size(), 16u);

    auto waiting = std::async(std::launch::async, [&] { return send("GET /api/tui/state?wait=20&v=" + version); });
    std::this_thread::sleep_for(500ms);
    // The tab the action makes shows in the next snapshot.
    fake_.script({{"api snapshot", snapshot("two")}});
    EXPECT_EQ(send("POST /api/tui/do", R"({"command": "tab.new"})").body,
              R"({"ok": true, "result": {"tab": "t100", "pane": "p100", "space": "w1"}})");
    const Answer changed = waiting.get();
    const auto answer = nlohmann::ordered_json::parse(changed.body);
    EXPECT_NE(answer["version"], version);
    EXPECT_EQ(answer["result"]["spaces"][0]["tabs"][0]["name"], "two");

    fake_.clear_calls();
    EXPECT_EQ(send("GET /api/tui/history?pane=p1&lines=5000").status, 200);
    EXPECT_EQ(fake_.calls(), (Calls{{"pane", "read", "p1", "--source", "recent-unwrapped", "--lines", "2000", "--format", "ansi"}}));
}

}  // namespace
}  // namespace vesk
