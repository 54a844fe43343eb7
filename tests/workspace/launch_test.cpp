// Starting an agent through the workspace actions with the fake tavro: the exact tavro calls
// of a launch, the support probe and its memory, busy and name-taken retries, the roll-back
// with the pane's last words, labels that begin with "-", and the project rule on a real git
// repository.
#include "workspace/launch.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "support/git_repo.h"
#include "support/runtime.h"
#include "workspace/actions.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::FakeTavro;
using Calls = std::vector<std::vector<std::string>>;

Json failing_start(const char* code, const char* message) {
    return {{"exit", 1}, {"stderr_json", {{"error", {{"code", code}, {"message", message}}}}}};
}

Json snapshot_answer(const Json& snapshot) { return {{"json", {{"result", {{"snapshot", snapshot}}}}}}; }

class LaunchTest : public support::PrivateHomeRuntimeTest {
protected:
    LaunchTest() : PrivateHomeRuntimeTest("vesk-launch") {}
    std::string launch(const Json& args) {
        auto op = tui_do(TavroLocator::with_path(FakeTavro::program()), "agent.new", args);
        auto done = rt_->block_on(std::move(op));
        return done ? json_dumps(*done, kJsonPythonDefaultUnicode) : "error: " + done.error();
    }
    FakeTavro fake_;
};

TEST_F(LaunchTest, ATabLaunchRunsExactlyTheseCalls) {
    EXPECT_EQ(launch({{"kind", "claude"}, {"placement", "tab"}}),
              R"({"pane": "p100", "tab": "t100", "space": "w1", "name": "claude", "kind": "claude", "ready": true})");
    EXPECT_EQ(fake_.calls(), (Calls{{"agent", "start", "--help"},
                                    {"agent", "list"},
                                    {"api", "snapshot"},
                                    {"tab", "create", "--no-focus", "--label=claude"},
                                    {"agent", "start", "claude", "--kind", "claude", "--pane", "p100", "--timeout", "30000"}}));
    // Within the support answer's lifetime no probe runs.
    fake_.clear_calls();
    fake_.script({{"agent list", {{"json", {{"result", {{"agents", Json::array({{{"name", "claude"}}, {{"name", "claude-2"}}})}}}}}}}});
    EXPECT_NE(launch({{"kind", "claude"}, {"placement", "tab"}}).find(R"("name": "claude-3")"), std::string::npos);
    EXPECT_EQ(fake_.calls().front(), (std::vector<std::string>{"agent", "list"}));
}

TEST_F(LaunchTest, RefusedRequestsRunNothing) {
    EXPECT_EQ(launch({{"kind", "claude"}, {"placement", "split-right"}}), "error: a split needs the pane to split");
    EXPECT_EQ(launch({{"kind", "claude"}, {"placement", "tab"}, {"cwd", (dir_ / "missing").string()}}), "error: 工作目录不存在");
    EXPECT_EQ(fake_.calls(), Calls{});
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    fake_.script({{"agent list", {{"json", {{"result", {{"agents", Json::array({{{"name", "mine"}}})}}}}}}}});
    EXPECT_EQ(launch({{"kind", "codex"}, {"placement", "tab"}, {"name", "mine"}}), "error: 已有名为 mine 的 agent");
    for (const auto& call : fake_.calls()) EXPECT_NE(call[1], "create");
}

TEST_F(LaunchTest, TavroWithoutAgentStartGetsTheUpgradeText) {
    fake_.script({{"agent start --help", {{"stdout", "tavro agent commands: list, send-keys\n"}}}});
    EXPECT_EQ(launch({{"kind", "claude"}, {"placement", "tab"}}), std::string("error: ") + kAgentStartMissingText);
    fake_.clear_calls();
    EXPECT_EQ(launch({{"kind", "claude"}, {"placement", "tab"}}), std::string("error: ") + kAgentStartMissingText);
    EXPECT_EQ(fake_.calls(), Calls{});  // remembered: no second probe
}

TEST_F(LaunchTest, ABusyPaneIsRetriedThenRolledBack) {
    fake_.script({{"agent start claude", failing_start("agent_pane_busy", "pane is busy")},
                  {"agent list", {{"json", {{"result", {{"agents", Json::array()}}}}}}},
                  {"pane read", {{"json", {{"result", {{"text", "building\nerror: boom\n\nuser@host:~$ \n"}}}}}}}});
    EXPECT_EQ(launch({{"kind", "claude"}, {"placement", "tab"}}),
              "error: claude 没有启动：pane is busy\nbuilding\nerror: boom（新建的窗格已关闭）");
    const Calls calls = fake_.calls();
    std::size_t starts = 0;
    for (const auto& call : calls) starts += call.size() > 2 && call[1] == "start" && call[2] == "claude";
    EXPECT_GE(starts, 20u);  // every 250 ms for 10 s
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2],
              (std::vector<std::string>{"pane", "read", "p100", "--source", "recent", "--lines", "40", "--format", "text"}));
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"pane", "close", "p100"}));
}

TEST_F(LaunchTest, ATakenNameMovesOnAndTheTabIsRenamed) {
    fake_.script({{"agent start claude", failing_start("agent_name_taken", "taken")}});
    EXPECT_EQ(launch({{"kind", "claude"}, {"placement", "tab"}}),
              R"({"pane": "p100", "tab": "t100", "space": "w1", "name": "claude-2", "kind": "claude", "ready": true})");
    EXPECT_EQ(fake_.calls().back(), (std::vector<std::string>{"tab", "rename", "t100", "--", "claude-2"}));
}

TEST_F(LaunchTest, AStartThatFailedButRunsAnswersNotReady) {
    fake_.script({{"agent start claude", failing_start("agent_timeout", "no ready signal")},
                  {"agent list", {{"json", {{"result", {{"agents", Json::array({{{"name", "x"}, {"agent", "claude"}, {"pane_id", "p100"}}})}}}}}}}});
    EXPECT_EQ(launch({{"kind", "claude"}, {"placement", "tab"}}),
              R"({"pane": "p100", "tab": "t100", "space": "w1", "name": "claude", "kind": "claude", "ready": false, "note": "no ready signal"})");
}

TEST_F(LaunchTest, WorkspaceLabelsThatBeginWithADash) {
    const fs::path folder = dir_ / "-proj";
    fs::create_directories(folder);
    const std::string canonical = fs::canonical(folder).string();
    const std::string answer = launch({{"kind", "codex"}, {"placement", "workspace"}, {"cwd", folder.string()}, {"fresh", true}});
    EXPECT_EQ(answer, R"({"pane": "p100", "tab": "t100", "space": "w100", "name": "codex", "kind": "codex", "ready": true, "project": {"label": "-proj", "created": true}})");
    bool created = false;
    for (const auto& call : fake_.calls()) {
        if (call.size() < 2 || call[0] != "workspace" || call[1] != "create") continue;
        created = true;
        EXPECT_EQ(call, (std::vector<std::string>{"workspace", "create", "--no-focus", "--cwd", canonical, "--label=-proj"}));
    }
    EXPECT_TRUE(created);
}

TEST_F(LaunchTest, TheProjectRulePutsTheAgentBesideItsProject) {
    const std::string repo = fs::canonical(dir_).string() + "/repo";
    fs::create_directories(repo + "/sub");
    support::git_init(repo);
    Json snapshot = Json::parse(R"({"workspaces": [{"workspace_id": "w1", "label": "home"}, {"workspace_id": "w7", "label": "the repo"}],
        "tabs": [], "layouts": []})");
    snapshot["panes"] = Json::array({{{"pane_id", "p1"}, {"workspace_id", "w1"}, {"cwd", "/"}},
                                     {{"pane_id", "p7"}, {"workspace_id", "w7"}, {"cwd", repo}}});
    fake_.script({{"api snapshot", snapshot_answer(snapshot)}});
    EXPECT_EQ(launch({{"kind", "claude"}, {"placement", "split-right"}, {"pane", "p1"}, {"cwd", repo + "/sub"}, {"project", true}}),
              R"({"pane": "p100", "tab": "t100", "space": "w7", "name": "claude", "kind": "claude", "ready": true, "project": {"label": "the repo", "created": false}})");
    bool created = false;
    for (const auto& call : fake_.calls()) {
        if (call.size() < 2 || call[1] != "create") continue;
        created = true;
        EXPECT_EQ(call, (std::vector<std::string>{"tab", "create", "--no-focus", "--workspace", "w7", "--cwd", repo + "/sub", "--label=claude"}));
    }
    EXPECT_TRUE(created);
    // The given pane already shows the project: the split stays, no project key.
    fake_.clear_calls();
    const std::string kept = launch({{"kind", "claude"}, {"placement", "split-down"}, {"pane", "p7"}, {"cwd", repo}, {"project", true}});
    EXPECT_EQ(kept.find("project"), std::string::npos) << kept;
    bool split = false;
    for (const auto& call : fake_.calls()) split = split || (call.size() > 1 && call[0] == "pane" && call[1] == "split");
    EXPECT_TRUE(split);
}

// A create call whose reply names no pane: the layouts before and after are compared.
TEST_F(LaunchTest, ACreateWithoutAPaneIdClosesWhatItMade) {
    const Json before = Json::parse(R"({"workspaces": [{"workspace_id": "w1"}], "tabs": [{"tab_id": "t1", "label": "x"}],
        "panes": [{"pane_id": "p1", "tab_id": "t1", "workspace_id": "w1"}]})");
    Json after = before;
    after["tabs"].push_back({{"tab_id", "t2"}, {"label", "claude"}});
    after["panes"].push_back({{"pane_id", "p2"}, {"tab_id", "t2"}, {"workspace_id", "w1"}});
    const struct {
        Json extra_tab;      // another new tab in the after-layout, or null
        Json close_answer;
        const char* text;
    } cases[] = {
        {nullptr, Json::object(), "error: tavro 没有返回新窗格的 id（新建的窗格已关闭）"},
        {nullptr, {{"exit", 1}}, "error: tavro 没有返回新窗格的 id（新建的窗格 p2 未能关闭）"},
        {{{"tab_id", "t3"}, {"label", "claude"}}, Json::object(),
         "error: tavro 没有返回新窗格的 id（新出现的窗格不止一个：p2、p3，无法确定是哪个，没有关闭）"},
        {{{"tab_id", "t3"}, {"label", "other"}}, Json::object(), "error: tavro 没有返回新窗格的 id（新建的窗格已关闭）"},
    };
    for (const auto& c : cases) {
        Json layout = after;
        if (!c.extra_tab.is_null()) {
            layout["tabs"].push_back(c.extra_tab);
            layout["panes"].push_back({{"pane_id", "p3"}, {"tab_id", c.extra_tab["tab_id"]}, {"workspace_id", "w1"}});
        }
        fake_.script({{"api snapshot", Json::array({snapshot_answer(before), snapshot_answer(layout)})},
                      {"tab create", {{"json", {{"result", {{"root_pane", "p9"}}}}}}},
                      {"pane close", c.close_answer}});
        fake_.clear_calls();
        EXPECT_EQ(launch({{"kind", "claude"}, {"placement", "tab"}}), c.text);
        const Calls calls = fake_.calls();
        const bool closed = calls.back() == std::vector<std::string>{"pane", "close", "p2"};
        EXPECT_EQ(closed, c.extra_tab.is_null() || c.extra_tab["label"] == "other") << c.text;
    }
}

TEST_F(LaunchTest, ACreateThatTimesOutWithoutAnEarlierLayoutClosesNothing) {
    fake_.script({{"api snapshot", {{"exit", 1}, {"stderr", "no server"}}}, {"workspace create", {{"delay", 30}}}});
    EXPECT_EQ(launch({{"kind", "claude"}, {"placement", "workspace"}}),
              "error: tavro 新建工作区超时（没有之前的布局可比，没有关闭任何窗格）");
    for (const auto& call : fake_.calls()) EXPECT_NE(call[1], "close");
}

TEST(PaneTextTail, LastWordsAboveThePrompt) {
    const struct {
        std::string text;
        std::optional<std::string> tail;
    } cases[] = {
        {"a\nb\nc\nd\ne\nf\ng\nerror!\nme@h:~$ \n  \n% \n", "c\nd\ne\nf\ng\nerror!"},
        {"one\r\ntwo  \r\n\xe2\x9e\x9c  proj git:(main)\n", "one\ntwo"},
        {"$\n#\n\xe2\x9d\xaf\n", std::nullopt},
        {"   \n\n", std::nullopt},
        {std::string(130, 'x') + "$", std::string(130, 'x') + "$"},  // too long for a prompt
        {std::string(700, 'y'), "\xe2\x80\xa6" + std::string(600, 'y')},
    };
    for (const auto& c : cases) EXPECT_EQ(pane_text_tail(c.text), c.tail) << c.text;
}

}  // namespace
}  // namespace vesk
