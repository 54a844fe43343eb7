// Listings, the workspace tree, pane text and pane actions, run against the fake tavro: the
// exact argument lists tavro gets, the answers made of its replies, and the refusals that
// start no process at all.
#include "tavro/calls.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "runtime/runtime.h"
#include "support/runtime.h"

namespace vesk {
namespace {

using testing::FakeTavro;
using Calls = std::vector<std::vector<std::string>>;

std::string dumps(const Json& value) { return json_dumps(value, kJsonPythonDefault); }
Json reply_json(const char* text) { return {{"json", Json::parse(text)}}; }

// A two-worker runtime per test (rt_) and the fake tavro.
class TavroCallsTest : public support::RuntimeTest {
protected:
    template <class T>
    T await(awaitable<T> op) {
        return rt_->block_on(std::move(op));
    }
    // The message of a failed call; "" when it succeeded.
    template <class T>
    std::string failure(awaitable<TavroResult<T>> op) {
        auto result = rt_->block_on(std::move(op));
        return result.ok() ? std::string() : result.error().message();
    }

    FakeTavro fake_;
    TavroLocator tavro_ = TavroLocator::with_path(FakeTavro::program());
};

TEST_F(TavroCallsTest, SessionListKeepsRunningEntries) {
    fake_.script({{"session list", reply_json(R"({"sessions": [
        {"name": "a", "running": true}, {"name": "b"}, {"name": "c", "running": 0},
        {"name": "d", "running": ""}, {"name": "e", "running": false}, {"name": "f", "running": "no"},
        {"name": "g", "running": [0]}, {"name": "h", "running": 0.0}, "not an object"]})")}});
    auto sessions = await(tavro_session_list(tavro_));
    ASSERT_TRUE(sessions.ok());
    EXPECT_EQ(dumps(*sessions),
              R"([{"name": "a", "running": true}, {"name": "f", "running": "no"}, {"name": "g", "running": [0]}])");
    EXPECT_EQ(fake_.calls(), (Calls{{"session", "list", "--json"}}));

    // Sessions under "result" only are not read.
    fake_.script({{"session list", reply_json(R"({"result": {"sessions": [{"running": true}]}})")}});
    EXPECT_EQ(dumps(*await(tavro_session_list(tavro_))), "[]");
}

TEST_F(TavroCallsTest, AgentAndWorkspaceListsReadEitherShape) {
    for (const char* reply : {R"({"result": {"agents": [{"pane_id": "p1"}]}})", R"({"agents": [{"pane_id": "p1"}]})"}) {
        fake_.script({{"agent list", reply_json(reply)}});
        auto agents = await(tavro_agent_list(tavro_));
        ASSERT_TRUE(agents.ok());
        EXPECT_EQ(dumps(*agents), R"([{"pane_id": "p1"}])") << reply;
    }
    fake_.script({{"workspace list", reply_json(R"({"result": {"workspaces": {"not": "a list"}}})")}});
    EXPECT_EQ(dumps(*await(tavro_workspace_list(tavro_))), "[]");
    fake_.script({{"workspace list", {{"exit", 4}, {"stderr", "{\"error\": \"down\"}"}}}});
    auto failed = await(tavro_workspace_list(tavro_));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), R"({"error": "down"})");
    EXPECT_EQ(dumps(failed.error().data()), R"({"error": "down"})");
}

TEST_F(TavroCallsTest, TreeRunsItsCallsInOrderAndBuildsNodes) {
    fake_.script({
        {"workspace list", reply_json(R"({"result": {"workspaces": [
            {"workspace_id": "w1", "label": "", "number": 1, "focused": 1, "agent_status": "busy"},
            {"workspace_id": "w2", "label": "Two", "number": 2},
            {"workspace_id": 3, "number": 3},
            {"workspace_id": "", "label": "blank id"}]}})")},
        {"agent list", reply_json(R"({"result": {"agents": [
            {"pane_id": "p1", "agent": "claude", "agent_status": "idle", "cwd": "/a"},
            {"pane_id": "p1", "agent": "codex", "agent_status": "working", "cwd": "/b"},
            {"pane_id": "p2", "agent": "gemini", "agent_status": "done", "cwd": "/c"}]}})")},
        {"tab list --workspace w1", reply_json(R"({"result": {"tabs": [
            {"tab_id": "t1", "label": "", "title": "Title", "focused": true},
            {"tab_id": "t2"}]}})")},
        {"pane list --workspace w1", reply_json(R"({"panes": [
            {"pane_id": "p1", "tab_id": "t1", "label": "", "focused": "yes", "cwd": ""},
            {"pane_id": "p2", "tab_id": "t1", "title": "vim", "cwd": "/own"},
            {"pane_id": "p3", "tab_id": "t2", "label": "L"}]})")},
        {"tab list --workspace w2", {{"exit", 1}, {"stderr", "gone"}}},
        {"tab list", reply_json(R"({"tabs": [{"label": "no id"}]})")},
        {"pane list", reply_json(R"({"panes": [{"pane_id": "p9"}, {"pane_id": "p8", "tab_id": null}, {"pane_id": "p7", "tab_id": "t7"}]})")},
    });
    auto tree = await(tavro_workspaces_tree(tavro_));
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    EXPECT_EQ(fake_.calls(), (Calls{{"workspace", "list"},
                                    {"agent", "list"},
                                    {"tab", "list", "--workspace", "w1"},
                                    {"pane", "list", "--workspace", "w1"},
                                    {"tab", "list", "--workspace", "w2"},
                                    {"tab", "list"},
                                    {"pane", "list"},
                                    {"tab", "list"},
                                    {"pane", "list"}}));
    const Json& ws = (*tree)["workspaces"];
    ASSERT_EQ(ws.size(), 4u);
    EXPECT_EQ(dumps(ws[0]),
              R"({"workspace_id": "w1", "label": "w1", "number": 1, "focused": true, "agent_status": "busy", "tabs": [)"
              R"({"tab_id": "t1", "label": "Title", "focused": true, "panes": [)"
              R"({"pane_id": "p1", "label": "", "focused": true, "agent": "codex", "agent_status": "working", "cwd": "/b"}, )"
              R"({"pane_id": "p2", "label": "vim", "focused": false, "agent": "gemini", "agent_status": "done", "cwd": "/own"}]}, )"
              R"({"tab_id": "t2", "label": "t2", "focused": false, "panes": [)"
              R"({"pane_id": "p3", "label": "L", "focused": false, "agent": null, "agent_status": null, "cwd": null}]}]})");
    // A failed tab listing: no tabs, and its pane listing is not run.
    EXPECT_EQ(dumps(ws[1]),
              R"({"workspace_id": "w2", "label": "Two", "number": 2, "focused": false, "agent_status": null, "tabs": []})");
    // A numeric id is kept and not passed on; panes without a tab id join tabs without one.
    EXPECT_EQ(dumps(ws[2]),
              R"({"workspace_id": 3, "label": 3, "number": 3, "focused": false, "agent_status": null, "tabs": [)"
              R"({"tab_id": null, "label": "no id", "focused": false, "panes": [)"
              R"({"pane_id": "p9", "label": "", "focused": false, "agent": null, "agent_status": null, "cwd": null}, )"
              R"({"pane_id": "p8", "label": "", "focused": false, "agent": null, "agent_status": null, "cwd": null}]}]})");
    EXPECT_EQ(ws[3]["label"], "blank id");
    EXPECT_EQ((*tree)["agents"].size(), 3u);
    ASSERT_EQ(tree->size(), 2u);
    EXPECT_EQ(tree->begin().key(), "workspaces");
}

TEST_F(TavroCallsTest, TreeStopsWhenAFirstListingFails) {
    fake_.script({{"workspace list", {{"exit", 1}, {"stderr", "no server"}}}});
    EXPECT_EQ(failure(tavro_workspaces_tree(tavro_)), "no server");
    EXPECT_EQ(fake_.calls(), (Calls{{"workspace", "list"}}));

    fake_.clear_calls();
    fake_.script({{"workspace list", reply_json(R"({"workspaces": [{"workspace_id": "w1"}]})")},
                  {"agent list", {{"exit", 2}}}});
    EXPECT_EQ(failure(tavro_workspaces_tree(tavro_)), "tavro exited 2");
    EXPECT_EQ(fake_.calls(), (Calls{{"workspace", "list"}, {"agent", "list"}}));
}

TEST_F(TavroCallsTest, TreeGivesEmptyTabsWhenThePaneListingFails) {
    fake_.script({{"workspace list", reply_json(R"({"workspaces": [{"workspace_id": "w1"}]})")},
                  {"tab list", reply_json(R"({"tabs": [{"tab_id": "t1"}]})")},
                  {"pane list", {{"exit", 1}}}});
    auto tree = await(tavro_workspaces_tree(tavro_));
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(dumps((*tree)["workspaces"][0]["tabs"]), "[]");
}

// On the real clock: the hanging listing takes the whole 8 s limit.
TEST_F(TavroCallsTest, TreeGivesEmptyTabsWhenATabListingTimesOut) {
    const auto pid_file = fake_.dir() / "pid";
    fake_.script({{"workspace list", reply_json(R"({"workspaces": [{"workspace_id": "w1"}, {"workspace_id": "w2"}]})")},
                  {"tab list --workspace w1", {{"pid_file", pid_file.string()}, {"delay", 600}}},
                  {"tab list --workspace w2", reply_json(R"({"tabs": [{"tab_id": "t2"}]})")},
                  {"pane list", reply_json(R"({"panes": [{"pane_id": "p2", "tab_id": "t2"}]})")}});
    auto tree = await(tavro_workspaces_tree(tavro_));
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    EXPECT_EQ(dumps((*tree)["workspaces"][0]["tabs"]), "[]");
    EXPECT_EQ((*tree)["workspaces"][1]["tabs"][0]["panes"][0]["pane_id"], "p2");
    EXPECT_EQ(fake_.calls(), (Calls{{"workspace", "list"},
                                    {"agent", "list"},
                                    {"tab", "list", "--workspace", "w1"},
                                    {"tab", "list", "--workspace", "w2"},
                                    {"pane", "list", "--workspace", "w2"}}));
    std::ifstream in(pid_file);
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 5000 && !gone; ++i) {
        gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(gone);
}

TEST_F(TavroCallsTest, PaneReadArgumentsAndReplyShapes) {
    fake_.script({{"pane read", reply_json(R"({"result": {"text": 5, "content": null, "output": ["one", 2, null, true], "raw": "x"}})")}});
    auto text = await(tavro_pane_read(tavro_, "p1", "visible", 40));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "one\n2\nNone\nTrue");
    EXPECT_EQ(fake_.calls(),
              (Calls{{"pane", "read", "p1", "--source", "visible", "--lines", "40", "--format", "text"}}));

    fake_.script({{"pane read", {{"stdout", "plain text, not JSON\n"}}}});
    EXPECT_EQ(*await(tavro_pane_read(tavro_, "p1", "recent", 1)), "plain text, not JSON");
    fake_.script({{"pane read", reply_json(R"({"lines": ["a", "b"]})")}});
    EXPECT_EQ(*await(tavro_pane_read(tavro_, "p1", "recent", 1)), "a\nb");
    fake_.script({{"pane read", {{"stdout", ""}}}});
    EXPECT_EQ(*await(tavro_pane_read(tavro_, "p1", "recent", 1)), "");
    fake_.script({{"pane read", {{"exit", 1}, {"stderr", "no such pane"}}}});
    EXPECT_EQ(failure(tavro_pane_read(tavro_, "p1", "recent", 1)), "no such pane");
}

TEST_F(TavroCallsTest, PaneTextUsesTheFocusedPaneAndCollectsLinks) {
    fake_.script({{"api snapshot", reply_json(R"({"result": {"snapshot": {"focused_pane_id": 7}}})")},
                  {"pane read", reply_json(R"({"text": "see https://a.example/x). and http://b.example/y, then https://a.example/x)."})")}});
    auto answer = await(tavro_pane_text(tavro_, std::nullopt, 400));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(dumps(*answer),
              R"({"pane": "7", "text": "see https://a.example/x). and http://b.example/y, then https://a.example/x).", )"
              R"("links": ["https://a.example/x", "http://b.example/y"], "truncated": false})");
    EXPECT_EQ(fake_.calls(), (Calls{{"api", "snapshot"},
                                    {"pane", "read", "7", "--source", "recent-unwrapped", "--lines", "400",
                                     "--format", "text"}}));

    fake_.clear_calls();
    answer = await(tavro_pane_text(tavro_, std::string("p5"), 12));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ((*answer)["pane"], "p5");
    EXPECT_EQ(fake_.calls().size(), 1u);  // no snapshot for a named pane
}

TEST_F(TavroCallsTest, PaneTextWithoutAFocusedPane) {
    for (const char* snapshot : {R"({"result": {"snapshot": {"focused_pane_id": ""}}})", R"({"result": {"snapshot": []}})",
                                 R"({"result": {}})", R"({"snapshot": {"focused_pane_id": 0}})"}) {
        fake_.script({{"api snapshot", reply_json(snapshot)}});
        fake_.clear_calls();
        EXPECT_EQ(failure(tavro_pane_text(tavro_, std::string(), 400)), "no focused pane") << snapshot;
        EXPECT_EQ(fake_.calls().size(), 1u);
    }
    fake_.script({{"api snapshot", {{"exit", 1}, {"stderr", "snapshot failed"}}}});
    EXPECT_EQ(failure(tavro_pane_text(tavro_, std::nullopt, 400)), "snapshot failed");
}

TEST_F(TavroCallsTest, PaneTextCutsTheFrontToTheBudget) {
    // 49,153 measured bytes: cut, then starting at the line after the cut.
    // 4,400 lines of 11 measured bytes each ("\n" counts 2), 751 more, and the two quotes.
    std::string text;
    for (int i = 0; i < 4400; ++i) text += "line " + std::to_string(10000 + i).substr(1) + "\n";
    text += std::string(750, 'z') + "!";
    ASSERT_EQ(json_string_dump_len(text), 49153u);
    fake_.script({{"pane read", reply_json(dumps(Json{{"text", text}}).c_str())}});
    auto answer = await(tavro_pane_text(tavro_, std::string("p1"), 400));
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE((*answer)["truncated"].get<bool>());
    EXPECT_EQ((*answer)["text"].get<std::string>(), text.substr(text.find('\n') + 1));
}

TEST_F(TavroCallsTest, KeysAndTextFollowTheEndOfOptionsMarker) {
    auto sent = await(tavro_send_keys(tavro_, "p1", {"--help", "Enter", "-x"}));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(dumps(*sent), R"({"ok": true})");  // typed, not taken for the help option
    sent = await(tavro_agent_send_keys(tavro_, "claude:1", {"C-c"}));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    sent = await(tavro_send_text(tavro_, "p1", "--help"));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(dumps(*sent), R"({"ok": true})");
    EXPECT_EQ(fake_.calls(), (Calls{{"pane", "send-keys", "p1", "--", "--help", "Enter", "-x"},
                                    {"agent", "send-keys", "claude:1", "--", "C-c"},
                                    {"pane", "send-text", "p1", "--", "--help"}}));
}

TEST_F(TavroCallsTest, FocusAndZoomArguments) {
    ASSERT_TRUE(await(tavro_tab_focus(tavro_, "t1")).ok());
    ASSERT_TRUE(await(tavro_workspace_focus(tavro_, "w.2:a_b")).ok());
    for (const char* d : {"up", "down", "left", "right"}) ASSERT_TRUE(await(tavro_pane_focus(tavro_, d)).ok());
    ASSERT_TRUE(await(tavro_pane_zoom(tavro_, std::string(""), "off")).ok());
    ASSERT_TRUE(await(tavro_pane_zoom(tavro_, std::nullopt, "on")).ok());
    ASSERT_TRUE(await(tavro_pane_zoom(tavro_, std::string("p3"), "toggle")).ok());
    EXPECT_EQ(fake_.calls(), (Calls{{"tab", "focus", "t1"},
                                    {"workspace", "focus", "w.2:a_b"},
                                    {"pane", "focus", "--direction", "up"},
                                    {"pane", "focus", "--direction", "down"},
                                    {"pane", "focus", "--direction", "left"},
                                    {"pane", "focus", "--direction", "right"},
                                    {"pane", "zoom", "--off"},
                                    {"pane", "zoom", "--on"},
                                    {"pane", "zoom", "--pane", "p3", "--toggle"}}));
}

TEST_F(TavroCallsTest, ActionsReturnTavroRepliesAndErrors) {
    fake_.script({{"tab focus", {{"stdout", "focused"}}}, {"workspace focus", {{"exit", 2}, {"stderr", "{\"error\": \"nope\"}"}}}});
    EXPECT_EQ(dumps(*await(tavro_tab_focus(tavro_, "t1"))), R"({"raw": "focused"})");
    auto failed = await(tavro_workspace_focus(tavro_, "w1"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(dumps(failed.error().data()), R"({"error": "nope"})");
}

TEST_F(TavroCallsTest, RefusalsStartNoProcess) {
    const std::string limit(kTavroSendTextMaxBytes, 'a');
    ASSERT_TRUE(await(tavro_send_text(tavro_, "p1", limit)).ok());
    fake_.clear_calls();

    std::string three_byte;
    for (int i = 0; i < 10923; ++i) three_byte += "\xe4\xb8\xad";
    const struct {
        std::string got;
        std::string want;
    } cases[] = {
        {failure(tavro_send_keys(tavro_, "p1", {})), "no keys given"},
        {failure(tavro_agent_send_keys(tavro_, "p1", {})), "no keys given"},
        {failure(tavro_send_text(tavro_, "p1", limit + "a")), "文本过长：32769 字节，上限 32768 字节"},
        {failure(tavro_send_text(tavro_, "p1", three_byte)), "文本过长：32769 字节，上限 32768 字节"},
        {failure(tavro_pane_focus(tavro_, "Up")), "bad direction: Up"},
        {failure(tavro_pane_focus(tavro_, "")), "bad direction: "},
        {failure(tavro_pane_zoom(tavro_, std::string("p1"), "Toggle")), "bad zoom mode: Toggle"},
        {failure(tavro_send_keys(tavro_, "--help", {"x"})), "bad target: '--help'"},
        {failure(tavro_agent_send_keys(tavro_, "a b", {"x"})), "bad target: 'a b'"},
        {failure(tavro_send_text(tavro_, "-p1", "x")), "bad pane: '-p1'"},
        {failure(tavro_send_text(tavro_, "", "x")), "bad pane: ''"},
        {failure(tavro_tab_focus(tavro_, "t1\n")), "bad tab: 't1\\n'"},
        {failure(tavro_workspace_focus(tavro_, std::string(65, 'w'))), "bad workspace: '" + std::string(65, 'w') + "'"},
        {failure(tavro_pane_zoom(tavro_, std::string("_p"), "on")), "bad pane: '_p'"},
        {failure(tavro_pane_read(tavro_, "--source", "recent", 40)), "bad pane: '--source'"},
        {failure(tavro_pane_text(tavro_, std::string("p'1"), 40)), "bad pane: \"p'1\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(TavroCallsTest, AFocusedPaneFromTavroIsCheckedToo) {
    fake_.script({{"api snapshot", reply_json(R"({"result": {"snapshot": {"focused_pane_id": "-x"}}})")}});
    EXPECT_EQ(failure(tavro_pane_text(tavro_, std::nullopt, 40)), "bad pane: '-x'");
    EXPECT_EQ(fake_.calls(), (Calls{{"api", "snapshot"}}));
}

}  // namespace
}  // namespace vesk
