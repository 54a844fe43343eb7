// The working directory of a new agent, on real folders and links in a private home: the text
// rules, the existing-folder check with its signal for a missing one, the resolution of a folder
// still to be made through at most 40 links, and its creation that never passes a link.
#include "workspace/agentcwd.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string text_of(const ArgResult<std::string>& result) { return result ? *result : "error: " + result.error().text; }

class AgentCwdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        root_ = fs::canonical(temp_.path()).string();
        home_ = root_ + "/home";
        fs::create_directories(home_);
        support::use_private_home(home_);
    }
    support::TempDir temp_{"vesk-agentcwd"};
    std::string root_;
    std::string home_;
};

TEST_F(AgentCwdTest, TextRules) {
    const struct {
        Json value;
        std::string result;
    } cases[] = {
        {"rel/dir", "error: 工作目录必须是绝对路径"},
        {"~user/x", "error: 工作目录必须是绝对路径"},
        {"/a/../b", "error: 工作目录不能包含 .."},
        {"/a/..b/./c...", "/a/..b/./c..."},
        {"~", "/h/me//"},
        {"~/p", "/h/me/p"},
        {"/" + std::string(1024, 'a'), "error: 工作目录无效"},
        {"/a\tb", "error: 工作目录无效"},
        {"/a\xc2\x85" "b", "error: 工作目录无效"},
        {5, "error: 工作目录无效"},
        {"", "error: 工作目录无效"},
        {"/x/.ssh/keys", "error: 不能在这个目录启动 agent：.ssh 可能包含凭证，不允许查看"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(expand_cwd_text(c.value, "/h/me//")), c.result) << c.value;
}

TEST_F(AgentCwdTest, ExistingFolder) {
    fs::create_directories(root_ + "/work/proj");
    std::ofstream(root_ + "/work/file") << "x";
    fs::create_directory_symlink(root_ + "/work/proj", root_ + "/link");
    const struct {
        std::string value;
        std::string result;
    } cases[] = {
        {root_ + "/link", root_ + "/work/proj"},
        {root_ + "/work/./proj/", root_ + "/work/proj"},
        {root_ + "/missing", "error: 工作目录不存在"},
        {root_ + "/work/file", "error: 工作目录不是文件夹"},
        {"/", "error: 工作目录不能是根目录 /"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(check_existing_cwd(c.value)), c.result) << c.value;
}

TEST_F(AgentCwdTest, FolderToBeMadeThroughLinks) {
    fs::create_directories(root_ + "/real");
    // link0 -> real, link1 -> link0, ... link40 -> link39: 41 links from link40 down.
    fs::create_directory_symlink(root_ + "/real", root_ + "/link0");
    for (int i = 1; i <= 40; ++i)
        fs::create_symlink("link" + std::to_string(i - 1), root_ + "/link" + std::to_string(i));
    EXPECT_EQ(text_of(check_agent_cwd(root_ + "/link39/new/deeper")), root_ + "/real/new/deeper");
    EXPECT_EQ(text_of(check_agent_cwd(root_ + "/link40/new")), "error: 工作目录符号链接过多");
    fs::create_symlink("../real", root_ + "/real/up");
    EXPECT_EQ(text_of(check_agent_cwd(root_ + "/real/up/x")), root_ + "/real/x");
    std::ofstream(root_ + "/real/file") << "x";
    EXPECT_EQ(text_of(check_agent_cwd(root_ + "/real/file")), "error: 工作目录不是文件夹");
    // Below a file: passes here, fails when it is made.
    EXPECT_EQ(text_of(check_agent_cwd(root_ + "/real/file/sub")), root_ + "/real/file/sub");
    EXPECT_EQ(text_of(create_agent_cwd(root_ + "/real/file/sub")),
              "error: 工作目录创建失败：Not a directory (os error 20)");
    EXPECT_FALSE(fs::exists(root_ + "/real/new"));  // checking made nothing
}

TEST_F(AgentCwdTest, CreationMakesEachMissingFolderAndNeverFollowsALink) {
    const std::string wanted = root_ + "/made/a/b";
    auto resolved = check_agent_cwd(wanted);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(text_of(create_agent_cwd(*resolved)), wanted);
    EXPECT_TRUE(fs::is_directory(wanted));
    EXPECT_EQ(text_of(create_agent_cwd(*resolved)), wanted);  // already there

    // A link planted after the resolution: nothing is made beyond it.
    const std::string planted = root_ + "/planted/x/y";
    auto later = check_agent_cwd(planted);
    ASSERT_TRUE(later);
    fs::create_directories(root_ + "/elsewhere");
    fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/planted");
    EXPECT_EQ(text_of(create_agent_cwd(*later)),
              "error: 工作目录创建失败：Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
}

}  // namespace
}  // namespace vesk
