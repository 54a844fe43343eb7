// The workspace-view routes of the dispatcher over a real loopback connection with the fake
// tavro: /api/tui/state in the long-poll form (without tavro, held, ended by a change, refused a
// ninth slot), /api/tui/history with its argument rules and reply texts.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/dispatch.h"
#include "base/base64.h"
#include "async/changes.h"
#include "fakes/fake_tavro.h"
#include "gateway/longpoll.h"
#include "state/state.h"
#include "support/agent_logs.h"
#include "support/api_dispatch.h"
#include "support/api_exchange.h"
#include "support/python_oracle.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "tavro/locator.h"
#include "workspace/compress.h"
#include "workspace/transcript.h"

namespace vesk {
namespace {

using support::ApiExchange;
using testing::FakeTavro;
using Calls = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

std::string inflate_raw(const std::string& bytes) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return "(inflate failed)";
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END ? out : "(bad stream)";
}

// The text inside a CompressedText answer's "result".
std::string unpacked(const std::string& body) {
    const Json answer = Json::parse(body);
    if (answer.value("ok", false) != true) return "(not ok) " + body;
    auto bytes = base64_decode(answer["result"]["z"].get<std::string>());
    if (!bytes) return "(bad base64)";
    return inflate_raw(*bytes);
}

Json snapshot_reply(const char* tab_label) {
    Json snapshot = Json::parse(R"({"workspaces": [{"workspace_id": "w1", "number": 1}],
        "panes": [{"pane_id": "p1", "tab_id": "t1"}], "layouts": [],
        "focused_workspace_id": "w1", "focused_tab_id": "t1", "focused_pane_id": "p1"})");
    snapshot["tabs"] = Json::array({Json{{"tab_id", "t1"}, {"workspace_id", "w1"}, {"label", tab_label}}});
    return {{"json", {{"result", {{"snapshot", snapshot}}}}}};
}

class TuiRoutesTest : public support::ApiDispatchFixture {
protected:
    TuiRoutesTest() : ApiDispatchFixture("vesk-tui-routes") {}
    // The version of the state as it stands now.
    std::string current_version() {
        return Json::parse(ok_body(get("/api/tui/state")))["version"].get<std::string>();
    }
};

TEST_F(TuiRoutesTest, StateWithoutTavro) {
    use_tavro(std::nullopt);
    const Json answer = Json::parse(ok_body(get("/api/tui/state?wait=abc&v=x")));
    const std::string version = answer["version"].get<std::string>();
    EXPECT_EQ(version.size(), 16u);
    EXPECT_EQ(json_dumps(answer, kJsonPythonDefault),
              R"({"ok": true, "result": {"available": false, "app": false, "spaces": [], "terminals": {}, "errors": []}, "version": ")" +
                  version + R"(", "waited": true})");
    EXPECT_EQ(version, state_version_tag(answer["result"]));
}

TEST_F(TuiRoutesTest, StateForms) {
    fake_.script({{"api snapshot", snapshot_reply("main")}});
    const Json full = Json::parse(ok_body(get("/api/tui/state")));
    EXPECT_EQ(json_dumps(full["result"]["spaces"], kJsonPythonDefault),
              R"([{"id": "w1", "name": "w1", "machine": "", "folder": "", "tabs": [{"id": "t1", "name": "main", )"
              R"("root": {"type": "row", "id": "t1~flat", "children": [{"type": "block", "id": "p1", "terminal": "p1"}]}}]}])");
    EXPECT_EQ(json_dumps(full["result"]["focused"], kJsonPythonDefault), R"({"space": "w1", "tab": "t1", "pane": "p1"})");

    fake_.script({{"api snapshot", {{"json", {{"result", {{"snapshot", 5}}}}}}}});
    EXPECT_EQ(json_dumps(Json::parse(ok_body(get("/api/tui/state")))["result"], kJsonPythonDefault),
              R"({"available": true, "app": true, "spaces": [], "terminals": {}, "errors": ["tavro api snapshot gave no snapshot"]})");
    fake_.script({{"api snapshot", {{"exit", 1}, {"stderr", std::string(400, 'e')}}}});
    EXPECT_EQ(Json::parse(ok_body(get("/api/tui/state")))["result"]["errors"][0], std::string(300, 'e'));
}

TEST_F(TuiRoutesTest, WaitHeldUntilItsEndWhenNothingChanges) {
    fake_.script({{"api snapshot", snapshot_reply("main")}});
    const std::string version = current_version();
    const auto start = Clock::now();
    const Json answer = Json::parse(ok_body(get("/api/tui/state?wait=3&v=" + version)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_EQ(answer["version"], version);
    EXPECT_EQ(answer["waited"], true);
}

TEST_F(TuiRoutesTest, ChangeNoticeEndsTheWait) {
    fake_.script({{"api snapshot", snapshot_reply("main")}});
    const std::string version = current_version();
    auto waiting = std::async(std::launch::async, [&] { return get("/api/tui/state?wait=20&v=" + version); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fake_.script({{"api snapshot", snapshot_reply("renamed")}});
    const auto changed = Clock::now();
    notify_state_changed();
    const Json answer = Json::parse(ok_body(waiting.get()));
    EXPECT_LT(Clock::now() - changed, std::chrono::seconds(10));
    EXPECT_NE(answer["version"], version);
    EXPECT_EQ(answer["result"]["spaces"][0]["tabs"][0]["name"], "renamed");
}

TEST_F(TuiRoutesTest, NinthWaitOfADeviceAnswersAtOnce) {
    fake_.script({{"api snapshot", snapshot_reply("main")}});
    const std::string version = current_version();
    std::vector<std::future<ApiExchange>> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(std::async(std::launch::async, [&] { return get("/api/tui/state?wait=6&v=" + version); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const Json ninth = Json::parse(ok_body(get("/api/tui/state?wait=6&v=" + version)));
    EXPECT_EQ(ninth["waited"], false);
    for (auto& wait : held) EXPECT_EQ(Json::parse(ok_body(wait.get()))["waited"], true);
}

TEST_F(TuiRoutesTest, HistoryArgumentsAndLines) {
    EXPECT_EQ(ok_body(get("/api/tui/history")), R"({"ok": false, "error": "bad pane: ''"})");
    EXPECT_EQ(ok_body(get("/api/tui/history?pane=-x")), R"({"ok": false, "error": "bad pane: '-x'"})");
    EXPECT_EQ(ok_body(get("/api/tui/history?pane=" + std::string(65, 'a'))),
              R"({"ok": false, "error": "bad pane: ')" + std::string(65, 'a') + R"('"})");
    EXPECT_EQ(fake_.calls(), Calls{});
    const struct {
        const char* query;
        const char* lines;
    } cases[] = {{"", "500"}, {"&lines=5000", "2000"}, {"&lines=0", "1"}, {"&lines=-5", "1"},
                 {"&lines=abc", "500"}, {"&lines=", "500"}, {"&lines=12.5", "500"}, {"&lines=%2012%20", "12"}};
    for (const auto& c : cases) {
        fake_.clear_calls();
        EXPECT_EQ(unpacked(ok_body(get(std::string("/api/tui/history?pane=a:b.c_1") + c.query))), "");
        EXPECT_EQ(fake_.calls(), (Calls{{"pane", "read", "a:b.c_1", "--source", "recent-unwrapped", "--lines", c.lines,
                                         "--format", "ansi"}}))
            << c.query;
    }
}

TEST_F(TuiRoutesTest, HistoryReplyTexts) {
    const struct {
        Json answer;
        const char* text;
    } cases[] = {
        {{{"json", {{"text", ""}, {"raw", "x"}}}}, "x"},
        {{{"json", {{"content", 5}, {"result", {{"text", "y"}}}}}}, "y"},
        {{{"json", Json::array({"a"})}}, ""},
        {{{"stdout", "\x1b[31mred\x1b[0m plain text\n"}}, "\x1b[31mred\x1b[0m plain text"},
    };
    for (const auto& c : cases) {
        fake_.script({{"pane read", c.answer}});
        EXPECT_EQ(unpacked(ok_body(get("/api/tui/history?pane=p1"))), c.text) << c.answer;
    }
    fake_.script({{"pane read", {{"exit", 1}, {"stderr", "no such pane"}}}});
    EXPECT_EQ(ok_body(get("/api/tui/history?pane=p1")), R"({"ok": false, "error": "no such pane"})");
}

TEST_F(TuiRoutesTest, ActionsWithoutTavro) {
    use_tavro(std::nullopt);
    for (const char* body : {R"({"command": "tab.new"})", R"({"command": "rm -rf"})", "{}"})
        EXPECT_EQ(ok_body(post("/api/tui/do", body)), R"({"ok": false, "error": "tavro is not installed on this host"})");
}

TEST_F(TuiRoutesTest, ActionArgumentsAnswersAndOneChangeEach) {
    const struct {
        const char* body;
        const char* answer;
        Calls calls;
    } cases[] = {
        {R"({"command": "tab.new", "args": {"space": ""}})", R"({"ok": false, "error": "bad space: ''"})", {}},
        {R"({"command": "tab.new", "args": {"space": null}})", R"({"ok": true, "result": {"tab": "t100", "pane": "p100", "space": "w1"}})",
         {{"tab", "create", "--no-focus"}}},
        {R"({"command": "tab.new", "args": {"space": "w2"}})", R"({"ok": true, "result": {"tab": "t100", "pane": "p100", "space": "w2"}})",
         {{"tab", "create", "--no-focus", "--workspace", "w2"}}},
        {R"({"command": "tab.new", "args": ["x"]})", R"({"ok": true, "result": {"tab": "t100", "pane": "p100", "space": "w1"}})",
         {{"tab", "create", "--no-focus"}}},
        {R"({"command": "tab.close", "args": "t1"})", R"({"ok": false, "error": "bad id: None"})", {}},
        {R"({"command": "tab.close", "args": {"id": 7}})", R"({"ok": false, "error": "bad id: 7"})", {}},
        {R"({"command": "tab.close", "args": {"id": "t1"}})", R"({"ok": true, "result": {}})", {{"tab", "close", "t1"}}},
        {R"({"args": {}})", R"({"ok": false, "error": "command not allowed: None"})", {}},
        {R"({"command": 5})", R"({"ok": false, "error": "command not allowed: 5"})", {}},
        {R"({"command": "Tab.new"})", R"({"ok": false, "error": "command not allowed: 'Tab.new'"})", {}},
        {R"({"command": "pane.split", "args": {"direction": "up"}})", R"({"ok": false, "error": "bad direction: 'up'"})", {}},
        {R"({"command": "pane.split", "args": {"direction": "right", "pane": "-p"}})", R"({"ok": false, "error": "bad pane: '-p'"})", {}},
        {R"({"command": "pane.split", "args": {"direction": "right", "pane": "p1"}})", R"({"ok": true, "result": {"pane": "p101"}})",
         {{"pane", "split", "p1", "--direction", "right"}}},
        {R"({"command": "pane.close", "args": {"pane": "p1"}})", R"({"ok": true, "result": {}})", {{"pane", "close", "p1"}}},
        {R"({"command": "pane.swap", "args": {}})", R"({"ok": false, "error": "bad pane: None"})", {}},
        {R"({"command": "agent.new", "args": {"kind": "claude", "placement": "tab", "cwd": "/nonexistent-vesk-folder/x"}})",
         R"({"ok": false, "error": "\u5de5\u4f5c\u76ee\u5f55\u4e0d\u5b58\u5728", "code": "cwd_missing"})", {}},
        {R"({"command": "pane.swap", "args": {"pane": "p1", "target": "p2"}})", R"({"ok": true, "result": {}})",
         {{"pane", "swap", "--source-pane", "p1", "--target-pane", "p2"}}},
    };
    for (const auto& c : cases) {
        fake_.clear_calls();
        const std::uint64_t before = state_change_counter();
        EXPECT_EQ(ok_body(post("/api/tui/do", c.body)), c.answer) << c.body;
        EXPECT_EQ(state_change_counter(), before + 1) << c.body;
        EXPECT_EQ(fake_.calls(), c.calls) << c.body;
    }
}

TEST_F(TuiRoutesTest, ActionRepliesWithoutUsableIds) {
    fake_.script({{"tab create", {{"json", {{"result", {{"tab", {{"tab_id", ""}}}, {"root_pane", {{"pane_id", "-x"}, {"tab_id", "t9"}}}}}}}}},
                  {"pane split", {{"json", {{"result", {{"pane_id", "p7"}}}}}}}});
    EXPECT_EQ(ok_body(post("/api/tui/do", R"({"command": "tab.new"})")), R"({"ok": true, "result": {"tab": "t9"}})");
    EXPECT_EQ(ok_body(post("/api/tui/do", R"({"command": "pane.split", "args": {"direction": "down", "pane": "p1"}})")),
              R"({"ok": true, "result": {"pane": "p7"}})");
    fake_.script({{"pane close", {{"exit", 1}, {"stderr", "no such pane"}}}});
    EXPECT_EQ(ok_body(post("/api/tui/do", R"({"command": "pane.close", "args": {"pane": "p1"}})")),
              R"({"ok": false, "error": "no such pane"})");
}

// A tab t1 of two panes side by side (a row, first weight 0.5) and a tab t2 of two stacked.
Json split_snapshot() {
    const Json snapshot = Json::parse(R"({"layouts": [
        {"tab_id": "t1", "area": {"x": 0, "y": 0, "width": 100, "height": 10}, "panes": []},
        {"tab_id": "t1", "area": {"x": 0, "y": 0, "width": 100, "height": 10},
         "panes": [{"pane_id": "p1", "rect": {"x": 0, "y": 0, "width": 50, "height": 10}},
                   {"pane_id": "p2", "rect": {"x": 50, "y": 0, "width": 50, "height": 10}}],
         "splits": [{"rect": {"x": 0, "y": 0, "width": 100, "height": 10}, "direction": "right", "ratio": 0.5, "id": "s"}]},
        {"tab_id": "t2", "area": {"x": 0, "y": 0, "width": 10, "height": 40},
         "panes": [{"pane_id": "q1", "rect": {"x": 0, "y": 0, "width": 10, "height": 20}},
                   {"pane_id": "q2", "rect": {"x": 0, "y": 20, "width": 10, "height": 20}}]},
        {"tab_id": "t3", "area": {"x": 0, "y": 0, "width": 10, "height": 40},
         "panes": [{"pane_id": "r1"}, {"pane_id": "r2"}]}]})");
    return {{"json", {{"result", {{"snapshot", snapshot}}}}}};
}

TEST_F(TuiRoutesTest, SplitRatio) {
    fake_.script({{"api snapshot", split_snapshot()}});
    const Calls snapshot_only = {{"api", "snapshot"}};
    const struct {
        const char* args;
        const char* answer;
        Calls calls;
    } cases[] = {
        {R"({"id": "t1~s", "ratio": 0.505})", R"({"ok": true, "result": {}})",
         {{"api", "snapshot"}, {"pane", "resize", "--pane", "p1", "--direction", "right", "--amount", "0.0050"}}},
        {R"({"id": "t1~s", "ratio": 0.504})", R"({"ok": true, "result": {}})", snapshot_only},
        {R"({"id": "t1~s", "ratio": "0.4"})", R"({"ok": true, "result": {}})",
         {{"api", "snapshot"}, {"pane", "resize", "--pane", "p1", "--direction", "left", "--amount", "0.1000"}}},
        {R"({"id": "t2~cut_0_20", "ratio": 0.05})", R"({"ok": true, "result": {}})",
         {{"api", "snapshot"}, {"pane", "resize", "--pane", "q1", "--direction", "up", "--amount", "0.4500"}}},
        {R"({"id": "p1", "ratio": 0.5})", R"({"ok": false, "error": "bad split: 'p1'"})", {}},
        {R"({"id": "t1~_x", "ratio": 0.5})", R"({"ok": false, "error": "bad split: 't1~_x'"})", {}},
        {R"({"id": "t1~s", "ratio": null})", R"({"ok": false, "error": "bad ratio: None"})", {}},
        {R"({"id": "t1~s", "ratio": true})", R"({"ok": false, "error": "ratio out of range: 1.0"})", {}},
        {R"({"id": "t1~s", "ratio": "nan"})", R"({"ok": false, "error": "ratio out of range: nan"})", {}},
        {R"({"id": "t9~s", "ratio": 0.95})", R"({"ok": false, "error": "no such tab: t9"})", snapshot_only},
        {R"({"id": "t1~other", "ratio": 0.6})", R"({"ok": false, "error": "no such split: t1~other"})", snapshot_only},
        {R"({"id": "t3~cut_0_20", "ratio": 0.6})", R"({"ok": false, "error": "no such split: t3~cut_0_20"})", snapshot_only},
    };
    for (const auto& c : cases) {
        fake_.clear_calls();
        EXPECT_EQ(ok_body(post("/api/tui/do", std::string(R"({"command": "split.ratio", "args": )") + c.args + "}")), c.answer)
            << c.args;
        EXPECT_EQ(fake_.calls(), c.calls) << c.args;
    }
}

TEST_F(TuiRoutesTest, AgentKindsInTheOkForm) {
    const Json answer = Json::parse(ok_body(get("/api/agent/kinds")));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["result"]["all"].size(), 24u);
}

constexpr const char* kSessionId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

Json transcript_snapshot() {
    Json snapshot = Json::object();
    snapshot["panes"] = Json::array(
        {Json{{"pane_id", "p1"}, {"agent", "claude"}, {"agent_session", {{"kind", "id"}, {"agent", "claude"}, {"value", kSessionId}}}},
         Json{{"pane_id", "g1"}, {"agent", "gemini"}, {"agent_session", {{"kind", "id"}, {"agent", "gemini"}, {"value", kSessionId}}}}});
    return {{"json", {{"result", {{"snapshot", snapshot}}}}}};
}

// The entries of an ok transcript answer.
Json transcript_entries(const Json& answer) {
    auto bytes = base64_decode(answer["result"]["z"].get<std::string>());
    if (!bytes) return "(bad base64)";
    const std::string text = inflate_raw(*bytes);
    EXPECT_EQ(text.size(), answer["result"]["size"].get<std::size_t>());
    return Json::parse(text);
}

class TranscriptRouteTest : public TuiRoutesTest {
protected:
    void SetUp() override {
        TuiRoutesTest::SetUp();
        fake_.script({{"api snapshot", transcript_snapshot()}});
        log_ = logs_.write_claude_log("-home-me-proj", kSessionId,
                                      support::json_lines({support::claude_user_text("u1", "hello"),
                                                           support::claude_assistant_text("a1", "hi \u4e2d")}));
    }
    std::uint64_t log_size() const { return std::filesystem::file_size(log_); }
    void append(const std::string& text) const { std::ofstream(log_, std::ios::app) << text; }

    support::AgentLogs logs_{temp_.path() / "logs"};
    std::filesystem::path log_;
};

TEST_F(TranscriptRouteTest, ArgumentsAndLogs) {
    EXPECT_EQ(ok_body(get("/api/tui/transcript?pane=-x")), R"({"ok": false, "error": "bad pane: '-x'"})");
    EXPECT_EQ(ok_body(get("/api/tui/transcript?pane=p1&before=" + std::string(201, 'b'))),
              R"({"ok": false, "error": "bad before"})");
    EXPECT_EQ(Json::parse(ok_body(get("/api/tui/transcript?pane=p1&before=" + std::string(200, 'b'))))["ok"], true);
    EXPECT_EQ(Json::parse(ok_body(get("/api/tui/transcript?pane=g1")))["error"], kNoTranscriptText);
    EXPECT_EQ(Json::parse(ok_body(get("/api/tui/transcript?pane=nope")))["error"], kNoTranscriptText);
}

TEST_F(TranscriptRouteTest, FirstPage) {
    if (!support::have_python()) GTEST_SKIP() << "python3 is not here";
    const Json answer = Json::parse(ok_body(get("/api/tui/transcript?pane=p1&v=ignored")));
    std::vector<std::string> keys;
    for (const auto& item : answer["result"].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "size", "offset", "older", "file"}));
    const Json entries = transcript_entries(answer);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["id"], "u1/0");
    EXPECT_EQ(answer["result"]["offset"], log_size());
    EXPECT_EQ(answer["result"]["older"], false);
    ::setenv("PYTHONHASHSEED", "0", 1);
    const std::string tag = support::run_python(
        "import sys\nb = sys.stdin.buffer.read()\nprint(format(hash(b + b'\\xff') & (2**64 - 1), '016x'))\n",
        log_.string());
    EXPECT_EQ(answer["result"]["file"].get<std::string>() + "\n", tag);
}

TEST_F(TranscriptRouteTest, PositionsThatNoLongerHold) {
    const std::string size = std::to_string(log_size());
    const auto start = Clock::now();
    const Json other = Json::parse(ok_body(get("/api/tui/transcript?pane=p1&file=0000000000000000&wait=5&offset=" + size)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(other["result"]["reset"], true);
    EXPECT_EQ(transcript_entries(other).size(), 2u);
    const std::string file = other["result"]["file"].get<std::string>();
    const Json shrunk = Json::parse(ok_body(get("/api/tui/transcript?pane=p1&offset=999999&file=" + file)));
    EXPECT_EQ(shrunk["result"]["reset"], true);
    const Json same = Json::parse(ok_body(get("/api/tui/transcript?pane=p1&offset=" + size + "&file=" + file)));
    EXPECT_FALSE(same["result"].contains("reset"));
    EXPECT_EQ(transcript_entries(same).size(), 0u);
}

TEST_F(TranscriptRouteTest, WaitEndsOnACompleteLine) {
    const std::string size = std::to_string(log_size());
    auto waiting = std::async(std::launch::async, [&] { return get("/api/tui/transcript?pane=p1&wait=20&offset=" + size); });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const std::string line = support::json_lines({support::claude_user_text("u2", "again")});
    append(line.substr(0, 10));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    const auto appended = Clock::now();
    append(line.substr(10));
    const Json answer = Json::parse(ok_body(waiting.get()));
    EXPECT_LT(Clock::now() - appended, std::chrono::seconds(3));
    const Json entries = transcript_entries(answer);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["id"], "u2/0");
    EXPECT_EQ(answer["result"]["offset"], log_size());
}

TEST(TranscriptPage, OldestEntriesDroppedToFit) {
    std::mt19937 rng(3);
    auto noise = [&rng](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('!' + rng() % 90));
        return text;
    };
    Json entries = Json::array();
    for (int i = 0; i < 10; ++i) entries.push_back(Json{{"id", std::to_string(i)}, {"text", noise(16000)}});
    bool older = false;
    const Json packed = fit_transcript_entries(entries, older);
    EXPECT_TRUE(older);
    EXPECT_LE(packed["z"].get<std::string>().size(), kTranscriptBudgetChars);
    const Json kept = Json::parse(inflate_raw(*base64_decode(packed["z"].get<std::string>())));
    // 10, then 8, 6, 5, 4, 3, ... entries: each pass drops a quarter of the oldest, at least one.
    const std::vector<std::size_t> counts = {8, 6, 5, 4, 3, 2, 1};
    EXPECT_NE(std::find(counts.begin(), counts.end(), kept.size()), counts.end()) << kept.size();
    EXPECT_EQ(kept.back()["id"], "9");
    // One fewer pass would not have fitted: the next larger count is over the budget.
    const std::size_t larger = kept.size() == 8 ? 10 : *(std::find(counts.begin(), counts.end(), kept.size()) - 1);
    Json more = Json::array();
    for (std::size_t i = 10 - larger; i < 10; ++i) more.push_back(entries[i]);
    EXPECT_GT(compress_pane_text(json_dumps(more, kJsonPythonDefaultUnicode), 1u << 30).z.size(), kTranscriptBudgetChars);
    older = false;
    const Json one = fit_transcript_entries(Json::array({Json{{"id", "big"}, {"text", noise(200000)}}}), older);
    EXPECT_FALSE(older);
    EXPECT_GT(one["z"].get<std::string>().size(), kTranscriptBudgetChars);
}

TEST_F(TranscriptRouteTest, ANewLogDuringTheWaitIsReadWithItsOwnKind) {
    const std::string codex_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
    logs_.write_codex_log("2024/05/01", "2024-05-01T09-30-00", codex_id,
                          support::json_lines({support::codex_session_meta(codex_id, "2024-05-01T09:30:00Z", "/w"),
                                               support::codex_message("m1", "user", "from codex")}));
    const std::string size = std::to_string(log_size());
    auto waiting = std::async(std::launch::async, [&] { return get("/api/tui/transcript?pane=p1&wait=20&offset=" + size); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Json snapshot = transcript_snapshot();
    snapshot["json"]["result"]["snapshot"]["panes"][0]["agent_session"] = {{"kind", "id"}, {"agent", "codex"}, {"value", codex_id}};
    fake_.script({{"api snapshot", snapshot}});
    const Json answer = Json::parse(ok_body(waiting.get()));
    EXPECT_EQ(answer["result"]["reset"], true);
    const Json entries = transcript_entries(answer);
    ASSERT_EQ(entries.size(), 1u) << entries;
    EXPECT_EQ(entries[0]["text"], "from codex");
}

TEST(LogChange, OnlyARegularFileIsRead) {
    support::TempDir dir("vesk-logchange");
    ASSERT_TRUE(dir.made());
    const std::string fifo = (dir.path() / "log.jsonl").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(log_changed_since(fifo, 0));  // returns at once: never waits for a writer
    const std::string file = (dir.path() / "real.jsonl").string();
    std::ofstream(file) << "{\"a\": 1}\n{\"b\"";
    EXPECT_TRUE(log_changed_since(file, 0));
    EXPECT_FALSE(log_changed_since(file, 9));
    EXPECT_FALSE(log_changed_since(file, 13));
    EXPECT_TRUE(log_changed_since(file, 14));  // cut below the offset
    EXPECT_FALSE(log_changed_since((dir.path() / "none").string(), 0));
}

}  // namespace
}  // namespace vesk
