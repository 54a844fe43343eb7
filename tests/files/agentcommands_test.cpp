// The agent-commands request against the fake tavro's snapshot, fixture homes and a git
// repository: which agent and project a pane gives, the phone's fallback, and the cache on a
// virtual clock.
#include "files/agentcommands.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "support/agent_env.h"
#include "support/git_repo.h"
#include "support/runtime.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

class AgentCommands : public support::TempDirRuntimeTest {
protected:
    AgentCommands() : TempDirRuntimeTest("vesk-agentcommands") {}
    void SetUp() override {
        TempDirRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        root_ = fs::canonical(dir_).string();
        home_ = root_ + "/home";
        repo_ = root_ + "/repo";
        fs::create_directories(home_);
        fs::create_directories(repo_ + "/sub");
        fs::create_directories(root_ + "/.aws/inner");
        support::git_init(repo_);
        scope_ = std::make_unique<support::AgentHomeScope>(home_);
        put(home_, ".claude/commands/mine.md");
        put(repo_, ".claude/commands/theirs.md");
        cache_ = std::make_shared<AgentCommandsCache>(clock_);
        panes({
            {{"pane_id", "w1:p2x"}, {"agent", "claude"}, {"cwd", repo_ + "/sub"}},
            {{"pane_id", std::string(64, 'p')}, {"agent", "claude"}, {"cwd", ""}, {"foreground_cwd", repo_}},
            {{"pane_id", "nofolder"}, {"agent", "Claude-Code"}, {"cwd", nullptr}},
            {{"pane_id", "noagent"}, {"agent", nullptr}, {"cwd", repo_}},
            {{"pane_id", "gem"}, {"agent", "gemini"}, {"cwd", repo_}},
            {{"pane_id", "drive"}, {"agent", "claude"}, {"cwd", "C:\\Users\\u\\repo"}},
            {{"pane_id", "creds"}, {"agent", "claude"}, {"cwd", root_ + "/.aws/inner"}},
            {{"pane_id", 7}, {"agent", "claude"}, {"cwd", repo_}},
        });
    }
    static void put(const std::string& base, const std::string& rel) {
        const fs::path path = fs::path(base) / rel;
        fs::create_directories(path.parent_path());
        support::write_file(path, "---\ndescription: d\n---\n");
    }
    void panes(const ojson& list) {
        fake_.script({{"api snapshot", {{"json", {{"result", {{"snapshot", {{"panes", list}}}}}}}}}});
    }
    Json ask(const std::string& pane, const std::string& agent) {
        return rt_->block_on(
            agent_slash_commands(pane, agent, TavroLocator::with_path(testing::FakeTavro::program()), cache_));
    }
    // "agent" and the names with their sources, "name/source" each.
    std::pair<std::string, std::vector<std::string>> summary(const Json& answer) {
        std::vector<std::string> names;
        for (const Json& e : answer["commands"]) names.push_back(e["name"].get<std::string>() + "/" + e["source"].get<std::string>());
        return {answer["agent"], names};
    }
    using Summary = std::pair<std::string, std::vector<std::string>>;

    testing::FakeTavro fake_;
    VirtualClock clock_;
    std::shared_ptr<AgentCommandsCache> cache_;
    std::string root_, home_, repo_;
    std::unique_ptr<support::AgentHomeScope> scope_;
};

TEST_F(AgentCommands, ThePaneDecidesAgentAndProject) {
    const Summary both{"claude", {"mine/user", "theirs/project"}};
    const Summary user_only{"claude", {"mine/user"}};
    // The pane argument is cleaned: "w1:p2 (x)" names w1:p2x; the project is the repository.
    EXPECT_EQ(summary(ask("w1:p2 (x)", "codex")), both);
    EXPECT_EQ(summary(ask(std::string(70, 'p'), "")), both);  // cut to 64; "cwd" empty: foreground_cwd
    EXPECT_EQ(summary(ask("nofolder", "")), user_only);        // an agent without a folder
    EXPECT_EQ(summary(ask("drive", "")), user_only);           // not an absolute path
    EXPECT_EQ(summary(ask("creds", "")), user_only);           // a credential folder
    EXPECT_EQ(ask("noagent", "claude"), Json::parse(R"({"agent": "", "commands": []})"));
    EXPECT_EQ(ask("gem", "claude"), Json::parse(R"({"agent": "gemini", "commands": []})"));
    // A pane id is a text: the number 7 never matches "7"; the phone's agent then decides.
    EXPECT_EQ(summary(ask("7", "Claude-Code")), user_only);
}

TEST_F(AgentCommands, ThePhonesAgentWhenThePaneSaysNothing) {
    fake_.clear_calls();
    EXPECT_EQ(summary(ask("(!)", "Claude-Code")), (Summary{"claude", {"mine/user"}}));
    EXPECT_TRUE(fake_.calls().empty()) << "no snapshot for an empty pane id";
    EXPECT_EQ(summary(ask("unknown-pane", "claude" + std::string(26, ' ') + "tail-beyond-32")),
              (Summary{"claude", {"mine/user"}}));
    EXPECT_EQ(ask("", "claude code"), Json::parse(R"({"agent": "", "commands": []})"));
    // Without tavro the phone's agent decides too.
    EXPECT_EQ(summary(rt_->block_on(agent_slash_commands("w1:p2x", "claude", TavroLocator(), cache_))),
              (Summary{"claude", {"mine/user"}}));
}

TEST_F(AgentCommands, ListsAreKeptThirtySeconds) {
    EXPECT_EQ(summary(ask("w1:p2x", "")).second, (std::vector<std::string>{"mine/user", "theirs/project"}));
    put(repo_, ".claude/commands/added.md");
    clock_.advance(29s);
    EXPECT_EQ(summary(ask("w1:p2x", "")).second, (std::vector<std::string>{"mine/user", "theirs/project"}));
    // Another key is scanned on its own and sees the file at once.
    EXPECT_EQ(summary(ask("nofolder", "")).second, (std::vector<std::string>{"mine/user"}));
    clock_.advance(1s);
    EXPECT_EQ(summary(ask("w1:p2x", "")).second,
              (std::vector<std::string>{"added/project", "mine/user", "theirs/project"}));
}

TEST_F(AgentCommands, APipeIsListedWithoutWaiting) {
    ASSERT_EQ(::mkfifo((repo_ + "/.claude/commands/x.md").c_str(), 0600), 0);
    // An open that waited for a writer would hold the blocking-pool thread, and this answer,
    // for good.
    const Json answer = ask("w1:p2x", "");
    EXPECT_EQ(summary(answer).second, (std::vector<std::string>{"mine/user", "theirs/project", "x/project"}));
    EXPECT_EQ(answer["commands"][2]["description"], "");
}

}  // namespace
}  // namespace vesk
