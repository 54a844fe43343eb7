// Agent spellings, and the folders each agent's commands are read from under a private home
// with the agents' variables set and unset.
#include "files/agentkind.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_env.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

using support::ScopedEnv;

TEST(AgentKind, Spellings) {
    const std::vector<std::pair<std::string, AgentKind>> cases = {
        {" \tClaude-Code \u3000", AgentKind::Claude}, {"claude", AgentKind::Claude},
        {"CODEX", AgentKind::Codex},                   {"OpenCode", AgentKind::Opencode},
        {"kiro-cli", AgentKind::Kiro},                 {"Antigravity-CLI", AgentKind::Agy},
        {"pi-coding-agent", AgentKind::Pi},            {"KIMI-code", AgentKind::Kimi},
        {"Qoder-CLI", AgentKind::Qodercli},            {"qcoder", AgentKind::Qodercli},
        {"qwen-code", AgentKind::Qwen},                {"MiniMax", AgentKind::Mcode},
        {"DeepSeek-Harness", AgentKind::Dsh},          {"dsh", AgentKind::Dsh},
        {"claude code", AgentKind::Unknown},           {"claude_code", AgentKind::Unknown},
        {"gemini", AgentKind::Unknown},                {"", AgentKind::Unknown},
        {"\u212Airo", AgentKind::Unknown},  // the Kelvin sign lower-cases to k only in full Unicode
        {"claudex", AgentKind::Unknown},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(parse_agent_kind(text), kind) << text;
    EXPECT_EQ(agent_kind_name(AgentKind::Qodercli), "qodercli");
    EXPECT_EQ(agent_kind_name(AgentKind::Mcode), "mcode");
    EXPECT_EQ(agent_kind_name(AgentKind::Dsh), "dsh");
    EXPECT_EQ(agent_kind_name(AgentKind::Unknown), "");
}

// The agents' own variables, all unset for a test unless it sets them.
class CommandRoots : public ::testing::Test {
protected:
    std::vector<std::string> paths(AgentKind kind, std::optional<std::string> project = std::nullopt) {
        std::vector<std::string> out;
        for (const CommandRoot& root : agent_command_roots(kind, project)) out.push_back(root.path);
        return out;
    }
    std::string first_path(AgentKind kind) { return paths(kind).front(); }

    support::AgentHomeScope home_{"/home/u/"};
};

TEST_F(CommandRoots, ClaudeReadings) {
    const auto roots = agent_command_roots(AgentKind::Claude, "/work/p");
    const std::vector<CommandRoot> expected = {
        {"/work/p/.claude/commands", "/work/p", RootKind::Nested, false, false, ":"},
        {"/work/p/.claude/skills", "/work/p", RootKind::Skills, false, false, ""},
        {"/home/u/.claude/commands", std::nullopt, RootKind::Nested, false, false, ":"},
        {"/home/u/.claude/skills", std::nullopt, RootKind::Skills, false, false, ""},
    };
    EXPECT_EQ(roots, expected);
}

TEST_F(CommandRoots, OrderAndFlags) {
    EXPECT_EQ(paths(AgentKind::Codex, "/p"), std::vector<std::string>{"/home/u/.codex/prompts"});
    EXPECT_EQ(paths(AgentKind::Qodercli, "/p"),
              (std::vector<std::string>{"/home/u/.qoder/commands", "/home/u/.qoder/skills", "/p/.qoder/commands",
                                        "/p/.qoder/skills"}));
    EXPECT_EQ(paths(AgentKind::Kimi),
              (std::vector<std::string>{"/home/u/.kimi-code/skills", "/home/u/.kimi/skills", "/home/u/.agents/skills"}));
    EXPECT_EQ(paths(AgentKind::Agy, "/p").size(), 11u);
    EXPECT_EQ(paths(AgentKind::Agy, "/p")[5], "/p/.agent/workflows");
    const auto pi = agent_command_roots(AgentKind::Pi, std::nullopt);
    ASSERT_EQ(pi.size(), 3u);
    EXPECT_EQ(pi[0].kind, RootKind::Flat);
    EXPECT_TRUE(pi[1].mixed && pi[1].strict);
    EXPECT_EQ(pi[2].prefix, "skill:");
    EXPECT_EQ(pi[2].path, "/home/u/.agents/skills");
    const auto qoder = agent_command_roots(AgentKind::Qodercli, std::nullopt);
    EXPECT_TRUE(qoder[0].mixed);
    EXPECT_TRUE(qoder[1].strict && !qoder[1].mixed);
    const auto dsh = agent_command_roots(AgentKind::Dsh, "/p");
    EXPECT_EQ(dsh.size(), 4u);
    for (const auto& root : dsh) EXPECT_TRUE(root.mixed && root.strict && root.prefix.empty()) << root.path;
    EXPECT_TRUE(agent_command_roots(AgentKind::Unknown, "/p").empty());
}

TEST_F(CommandRoots, HomeVariables) {
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;  // set for this case only
        AgentKind kind;
        std::string first_root;
    };
    const std::vector<Case> cases = {
        {{{"VESK_CLAUDE_HOME", ""}}, AgentKind::Claude, "/home/u/.claude/commands"},
        // The gateway's own variables are taken as they stand.
        {{{"VESK_CLAUDE_HOME", "C:/Users/u/claude"}}, AgentKind::Claude, "C:/Users/u/claude/commands"},
        {{{"VESK_PI_HOME", "rel/pi"}, {"PI_CODING_AGENT_DIR", "/opt/pi"}}, AgentKind::Pi, "rel/pi/prompts"},
        // The agents' own count only when they begin with "/" and are UTF-8.
        {{{"PI_CODING_AGENT_DIR", "C:\\pi"}}, AgentKind::Pi, "/home/u/.pi/agent/prompts"},
        {{{"PI_CODING_AGENT_DIR", "/opt/pi"}}, AgentKind::Pi, "/opt/pi/prompts"},
        {{{"DSH_HOME", "/d\xFF"}}, AgentKind::Dsh, "/home/u/.dsh/skills"},
        {{{"XDG_CONFIG_HOME", "/x/cfg"}}, AgentKind::Opencode, "/x/cfg/opencode/commands"},
        {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"VESK_OPENCODE_HOME", ""}}, AgentKind::Opencode, "/x/cfg/opencode/commands"},
        {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"VESK_OPENCODE_HOME", "/oc"}}, AgentKind::Opencode, "/oc/commands"},
        {{}, AgentKind::Opencode, "/home/u/.config/opencode/commands"},
        {{{"MAVIS_DATA_DIR", "/mavis"}}, AgentKind::Mcode, "/mavis/skills"},
        {{{"MAVIS_DATA_DIR", "/mavis"}, {"MINIMAX_DATA_DIR", "relative"}}, AgentKind::Mcode, "/mavis/skills"},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<ScopedEnv>> set;
        for (const auto& [name, value] : c.env) set.push_back(std::make_unique<ScopedEnv>(name, value));
        EXPECT_EQ(first_path(c.kind), c.first_root) << (c.env.empty() ? "" : c.env[0].second);
    }
    // mcode also lists the skills of claude's and codex's homes.
    ScopedEnv claude("VESK_CLAUDE_HOME", "/c");
    ScopedEnv codex("VESK_CODEX_HOME", "/x");
    EXPECT_EQ(paths(AgentKind::Mcode),
              (std::vector<std::string>{"/home/u/.minimax/skills", "/c/skills", "/x/skills", "/home/u/.agents/skills"}));
}

}  // namespace
}  // namespace vesk
