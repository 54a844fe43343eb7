// The check of an agent.new request, in the order of its rules, and the choice of a free name.
#include "workspace/launchrequest.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

std::string refusal(const char* args) {
    auto parsed = parse_agent_new(Json::parse(args));
    return parsed ? "(accepted)" : parsed.error().text;
}

TEST(AgentLaunchRequest, RefusalsInOrder) {
    const struct {
        const char* args;
        const char* text;
    } cases[] = {
        {R"([])", "agent.new takes an object"},
        {R"(null)", "agent.new takes an object"},
        {R"({"kind": "bad", "x": 1, "y": 2})", "agent.new does not take 'x'"},
        {R"({"placement": "tab"})", "unsupported agent kind: None"},
        {R"({"kind": "Claude", "placement": "tab"})", "unsupported agent kind: 'Claude'"},
        {R"({"kind": "claude"})", "bad placement: None"},
        {R"({"kind": "claude", "placement": "pane"})", "bad placement: 'pane'"},
        {R"({"kind": "claude", "placement": "split-down", "pane": null})", "a split needs the pane to split"},
        {R"({"kind": "claude", "placement": "tab", "pane": ""})", "bad pane: ''"},
        {R"({"kind": "claude", "placement": "tab", "pane": 7})", "bad pane: 7"},
        {R"({"kind": "claude", "placement": "tab", "space": "-w"})", "bad space: '-w'"},
        {R"({"kind": "claude", "placement": "tab", "name": "Abc"})", "名称只能用小写字母、数字、- 和 _，以字母开头，最多 32 个字符"},
        {R"({"kind": "claude", "placement": "tab", "name": "1abc"})", "名称只能用小写字母、数字、- 和 _，以字母开头，最多 32 个字符"},
        {R"({"kind": "claude", "placement": "tab", "name": true})", "名称只能用小写字母、数字、- 和 _，以字母开头，最多 32 个字符"},
        {R"({"kind": "claude", "placement": "tab", "name": "abcdefghijklmnopqrstuvwxyz0123456"})", "名称只能用小写字母、数字、- 和 _，以字母开头，最多 32 个字符"},
        {R"({"kind": "claude", "placement": "tab", "create_cwd": true, "cwd": ""})", "create_cwd needs a working directory"},
        {R"({"kind": "claude", "placement": "tab", "create_cwd": "yes"})", "bad create_cwd: 'yes'"},
        {R"({"kind": "claude", "placement": "tab", "cwd": "rel"})", "工作目录必须是绝对路径"},
        {R"({"kind": "claude", "placement": "tab", "focus": "true"})", "bad focus: 'true'"},
        {R"({"kind": "claude", "placement": "tab", "fresh": true})", "fresh is for the workspace placement"},
        {R"({"kind": "claude", "placement": "tab", "name": "", "focus": null, "pane": "p1"})", "(accepted)"},
        {R"({"kind": "claude", "placement": "workspace", "fresh": true, "name": "abcdefghijklmnopqrstuvwxyz012345"})", "(accepted)"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.args), c.text) << c.args;
}

TEST(AgentLaunchRequest, MissingFolderAndItsCreation) {
    support::TempDir dir("vesk-launchrequest");
    ASSERT_TRUE(dir.made());
    const std::string missing = std::filesystem::canonical(dir.path()).string() + "/new/one";
    Json args = {{"kind", "codex"}, {"placement", "workspace"}, {"cwd", missing}};
    auto refused = parse_agent_new(args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "工作目录不存在");
    args["create_cwd"] = true;
    auto accepted = parse_agent_new(args);
    ASSERT_TRUE(accepted) << accepted.error().text;
    EXPECT_EQ(accepted->cwd, missing);
    EXPECT_FALSE(std::filesystem::exists(missing));  // checked, not made
}

TEST(AgentNames, FreeName) {
    EXPECT_EQ(unique_agent_name("codex", {"codex", "codex-2"}), "codex-3");
    EXPECT_EQ(unique_agent_name("codex", {"claude"}), "codex");
    EXPECT_TRUE(name_in_list({"a", "b"}, "b"));
    EXPECT_FALSE(name_in_list({"a", "b"}, "B"));
}

}  // namespace
}  // namespace vesk
