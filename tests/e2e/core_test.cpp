// The desktop app and its core daemon through a real `vesk serve` (plain HTTP on loopback) with
// the fake tavro-core and tavro-app: the core state with and without a core, a daemon that never
// answers, the layout commands and their refusals, a waiting core state that sees a command,
// and a core terminal over the terminal socket.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_core.h"
#include "support/api_call.h"
#include "support/pairing.h"
#include "support/proc.h"
#include "support/serve_fixture.h"
#include "support/strings.h"
#include "support/ws_peer.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Calls = std::vector<std::vector<std::string>>;
using nlohmann::ordered_json;

class CoreEndToEnd : public support::ServeFixture<> {
protected:
    CoreEndToEnd() : ServeFixture("vesk-e2e-core") {}

    // Starts the gateway with the core program at `core_path` and the fake app (unless
    // `with_app` is false), and pairs a phone.
    void serve(const std::string& core_path, bool with_app = true) {
        std::map<std::string, std::string> env{{"VESK_CORE_PATH", core_path},
                                               {"FAKE_CORE_SCENARIO", core_.scenario_path()},
                                               {"FAKE_CORE_LOG", core_.log_path()},
                                               {"FAKE_APP_SCENARIO", app_.scenario_path()},
                                               {"FAKE_APP_LOG", app_.log_path()},
                                               {"TVC_TOKEN", "not for the daemon"}};
        if (with_app) env["VESK_TAVRO_APP_PATH"] = testing::FakeApp::program();
        ASSERT_NO_FATAL_FAILURE(start({"--insecure"}, env));
        token_ = support::pair_device(VESK_BINARY, home(), serve_->port()).token;
        ASSERT_FALSE(token_.empty());
    }
    support::ApiAnswer send(const std::string& request_line, const std::string& body = "") {
        return support::api_call(serve_->port(), token_, request_line, body);
    }
    long terminal_lists() const {
        const auto methods = core_.methods();
        return std::count(methods.begin(), methods.end(), "terminal.list");
    }

    testing::FakeCore core_;
    testing::FakeApp app_;
    std::string token_;
};

TEST_F(CoreEndToEnd, AFolderForTheCoreMeansNoCoreEvenWithOneOnThePath) {
    fs::create_symlink(testing::FakeCore::program(), home() / "bin" / "tavro-core");
    ASSERT_NO_FATAL_FAILURE(serve(temp_.path().string(), false));
    const auto state = send("GET /api/core/state");
    ASSERT_EQ(state.status, 200) << state.head;
    const auto answer = ordered_json::parse(state.body);
    const std::string version = answer["version"].get<std::string>();
    EXPECT_EQ(version.size(), 16u);
    EXPECT_EQ(version.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(state.body, R"({"ok": true, "result": {"available": false, "app": false, "spaces": [], "terminals": {}}, )"
                          R"("version": ")" + version + R"(", "waited": true})");
    EXPECT_TRUE(core_.entries().empty());
}

TEST_F(CoreEndToEnd, ADaemonThatNeverAnswersIsReplacedOnTheNextRequest) {
    core_.script(ordered_json::parse(R"({"daemons": [{"methods": {"terminal.list": {"silent": true}}},
        {"methods": {"terminal.list": {"result": [{"address": "t1", "title": "after"}]},
                     "machine.list": {"result": ["m1"]},
                     "doc.get": [{"result": {"value": {"spaces": []}}}, {"silent": true}]}}]})"));
    ASSERT_NO_FATAL_FAILURE(serve(testing::FakeCore::program()));
    const auto start = Clock::now();
    const auto failed = send("GET /api/core/state");
    EXPECT_GE(Clock::now() - start, 9500ms);
    EXPECT_EQ(failed.status, 500) << failed.head;
    EXPECT_EQ(failed.body, R"x({"error": "CoreError('tavro-core did not answer: TimeoutError')"})x");
    const int first = core_.daemon_pids().at(0);
    EXPECT_TRUE(support::eventually([first] { return !support::process_state(first).has_value(); }));

    // The next request starts and greets a new daemon; its doc.get for m1 never comes.
    const auto state = send("GET /api/core/state");
    ASSERT_EQ(state.status, 200) << state.head;
    const auto result = ordered_json::parse(state.body)["result"];
    EXPECT_EQ(result["terminals"]["t1"]["title"], "after");
    EXPECT_EQ(result["errors"], ordered_json::parse(R"(["m1: tavro-core did not answer: TimeoutError"])"));
    EXPECT_EQ(core_.daemon_pids().size(), 2u);
    // The daemons never see the gateway's TVC_ variables.
    for (const auto& entry : core_.entries()) {
        if (entry.contains("env")) {
            EXPECT_EQ(entry["env"], ordered_json::object());
        }
    }
}

TEST_F(CoreEndToEnd, LayoutCommands) {
    ASSERT_NO_FATAL_FAILURE(serve(testing::FakeCore::program()));
    struct Case {
        const char* body;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {R"({"command": "tab.new", "args": {"pane": "x"}})", R"({"ok": false, "error": "tab.new does not take 'pane'"})"},
        {R"({"command": "layout.resize", "args": {"id": "s", "weight": 1.5}})", R"({"ok": false, "error": "weight must be in (0, 1]"})"},
        {R"({"command": "layout.resize", "args": {"id": "s", "weight": 0.00001}})", R"({"ok": false, "error": "weight must be in (0, 1]"})"},
        {R"({"command": "tab.new", "args": {"name": "-x"}})", R"({"ok": false, "error": "bad name"})"},
        {R"({"command": "layout.resize", "args": {"id": "s", "weight": 0.5}})", R"({"ok": true, "result": {"ok": true}})"},
        {R"({"command": "pane.split", "args": {"pane": "p1", "direction": "right"}})", R"({"ok": true, "result": {"ok": true}})"},
    };
    for (const Case& c : cases) {
        const auto answer = send("POST /api/core/do", c.body);
        EXPECT_EQ(answer.status, 200) << c.body;
        EXPECT_EQ(answer.body, c.answer) << c.body;
    }
    EXPECT_EQ(app_.calls(), (Calls{{"do", "layout.resize", "--id", "s", "--weight", "0.5000"},
                                   {"do", "pane.split", "--pane", "p1", "--direction", "right"}}));
    EXPECT_TRUE(core_.entries().empty());  // layout commands go to the app alone

    const std::string pid_file = (app_.dir() / "slow.pid").string();
    app_.script(ordered_json::parse(R"({"do": {"delay": 20, "pid_file": ")" + pid_file + R"("}})"));
    const auto start = Clock::now();
    const auto slow = send("POST /api/core/do", R"({"command": "tab.select"})");
    EXPECT_GE(Clock::now() - start, 14500ms);
    EXPECT_EQ(slow.body, R"({"ok": false, "error": "the Tavro app did not answer"})");
    const int pid = std::stoi(support::read_file(pid_file));
    EXPECT_TRUE(support::eventually([pid] { return !support::process_state(pid).has_value(); }));
}

TEST_F(CoreEndToEnd, AWaitingCoreStateSeesALayoutCommand) {
    core_.script(ordered_json::parse(R"({"methods": {"terminal.list": [{"result": []}, {"result": []},
                                                                       {"result": [{"address": "t1"}]}]}})"));
    ASSERT_NO_FATAL_FAILURE(serve(testing::FakeCore::program()));
    const auto first = send("GET /api/core/state");
    ASSERT_EQ(first.status, 200);
    const std::string version = ordered_json::parse(first.body)["version"].get<std::string>();
    const auto start = Clock::now();
    auto waiting = std::async(std::launch::async, [&] { return send("GET /api/core/state?wait=20&v=" + version); });
    ASSERT_TRUE(support::eventually([&] { return terminal_lists() == 2; }, 10000ms));
    EXPECT_EQ(send("POST /api/core/do", R"({"command": "tab.select"})").status, 200);
    const auto changed = waiting.get();
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_EQ(changed.status, 200);
    const auto answer = ordered_json::parse(changed.body);
    EXPECT_NE(answer["version"], version);
    EXPECT_EQ(answer["waited"], true);
    EXPECT_TRUE(answer["result"]["terminals"].contains("t1"));
}

TEST_F(CoreEndToEnd, ACoreTerminalOverTheTerminalSocket) {
    ASSERT_NO_FATAL_FAILURE(serve(testing::FakeCore::program()));
    support::WsPeer phone = support::WsPeer::connect(serve_->port());
    ASSERT_TRUE(phone.connected());
    const std::string head = phone.handshake("/ws?session=core:m1/t1&token=" + token_);
    ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    std::string output;
    ASSERT_TRUE(phone.send_text(R"({"t":"i","d":"typed words\r"})"));
    while (output.find("fake core attach m1/t1") == std::string::npos || output.find("typed words") == std::string::npos) {
        auto message = phone.read_message();
        ASSERT_TRUE(message) << output;
        output += message->payload;
    }
    phone.send_close(1000);
    const auto entries = core_.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0]["argv"], ordered_json::parse(R"(["attach", "m1/t1", "--history", "500"])"));
}

}  // namespace
}  // namespace vesk
