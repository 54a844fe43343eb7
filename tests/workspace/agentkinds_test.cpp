// Which agent programs are installed: PATH's absolute entries once each, the tavro install
// folders and the home folders; a regular file of the bare kind name counts (links followed),
// a folder or a name with an extension does not.
#include "workspace/agentkinds.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class AgentKindsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        support::use_private_home(temp_.path() / "home");
        fs::create_directories(temp_.path() / "home");
    }
    void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
    }
    std::vector<std::string> kinds() {
        return agent_kinds()["kinds"].get<std::vector<std::string>>();
    }

    support::TempDir temp_{"vesk-agentkinds"};
    support::ScopedEnv local_app_data_{"LOCALAPPDATA", std::nullopt};
};

TEST_F(AgentKindsTest, SearchFolders) {
    const std::string a = (temp_.path() / "a").string();
    const std::string home = (temp_.path() / "home").string();
    support::ScopedEnv path("PATH", a + ":.:bin::" + a + ":/usr/local/bin/");
    EXPECT_EQ(agent_search_dirs(), (std::vector<std::string>{a, "/usr/local/bin/", home + "/.local/bin",
                                                              home + "/.claude/local", home + "/.npm-global/bin",
                                                              home + "/.bun/bin", home + "/.cargo/bin", home + "/.volta/bin"}));
    support::ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(agent_search_dirs().front(), home + "/.local/bin");
    support::ScopedEnv empty("PATH", "");
    EXPECT_EQ(agent_search_dirs().size(), 6u);
}

TEST_F(AgentKindsTest, InstalledKinds) {
    const fs::path a = temp_.path() / "a";
    support::ScopedEnv path("PATH", a.string() + ":" + (temp_.path() / "b").string());
    fs::create_directories(a / "claude");  // a folder is no program
    touch(a / "codex.cmd");                // nor a name with an extension
    touch(temp_.path() / "elsewhere" / "real");
    fs::create_directories(temp_.path() / "b");
    fs::create_symlink(temp_.path() / "elsewhere" / "real", temp_.path() / "b" / "qwen");
    fs::create_symlink(temp_.path() / "missing", temp_.path() / "b" / "kimi");  // a dangling link
    touch(temp_.path() / "home" / ".bun" / "bin" / "gemini");
    const Json answer = agent_kinds();
    EXPECT_EQ(json_dumps(answer["kinds"], kJsonPythonDefault), R"(["gemini", "qwen"])");
    EXPECT_EQ(answer["all"].size(), 24u);
    EXPECT_EQ(answer.begin().key(), "kinds");
    touch(a / "claude" / "x");
    fs::remove_all(a / "claude");
    touch(a / "claude");
    EXPECT_EQ(kinds(), (std::vector<std::string>{"claude", "gemini", "qwen"}));
}

}  // namespace
}  // namespace vesk
