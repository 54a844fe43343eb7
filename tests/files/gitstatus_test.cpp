// git's porcelain records, the status of a listed path and the environment of a git child.
#include "files/gitstatus.h"

#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::string_literals;

TEST(GitStatusLetter, Table) {
    struct Row {
        const char* code;
        const char* letter;
    };
    const Row rows[] = {
        {"??", "?"}, {" M", "M"}, {"M ", "M"}, {"MM", "M"}, {"AM", "M"}, {"A ", "A"}, {" A", "A"},
        {"C ", "A"}, {" D", "D"}, {"D ", "D"}, {"R ", "R"}, {"UU", "U"}, {"AA", "U"}, {"DD", "U"},
        {"DU", "U"}, {"UA", "U"}, {" T", "M"}, {"", "M"},   {"xU!", "U"}, {"!!", "M"},
    };
    for (const Row& row : rows) EXPECT_EQ(git_status_letter(row.code), row.letter) << "[" << row.code << "]";
}

TEST(GitStatusMap, RecordsJoinedToTheTopLevel) {
    const std::string output = " M a.txt\0?? new/\0 M src/x.c\0AM src/deep/y.c\0x\0\0M  a.txt\0"s;
    const GitStatusMap map = git_status_map(output, "/repo");
    EXPECT_EQ(map, (GitStatusMap{{"/repo/a.txt", "M"}, {"/repo/new", "?"}, {"/repo/src/x.c", "M"},
                                 {"/repo/src/deep/y.c", "M"}}));
    EXPECT_EQ(git_status_of("/repo/a.txt", map), "M");
    EXPECT_EQ(git_status_of("/repo/new", map), "?");
    EXPECT_EQ(git_status_of("/repo/src", map), "\u2022");
    EXPECT_EQ(git_status_of("/repo/src/deep", map), "\u2022");
    EXPECT_EQ(git_status_of("/repo/sr", map), std::nullopt);
    EXPECT_EQ(git_status_of("/repo/clean.txt", map), std::nullopt);
    EXPECT_TRUE(git_status_map("", "/repo").empty());
    // Invalid UTF-8 reads as U+FFFD; an absolute name stays as git gave it.
    EXPECT_EQ(git_status_map("?? \xFF\0"s, "/r"), (GitStatusMap{{"/r/\xEF\xBF\xBD", "?"}}));
}

TEST(GitChildEnvironment, WithoutWhatPointsGitElsewhere) {
    const std::vector<std::string> gateway = {
        "PATH=/bin",          "GIT_DIR=/evil",           "GIT_WORK_TREE=/w",       "GIT_INDEX_FILE=i",
        "GIT_OBJECT_DIRECTORY=o", "GIT_ALTERNATE_OBJECT_DIRECTORIES=a", "GIT_CONFIG_PARAMETERS='x'",
        "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.fsmonitor", "GIT_CONFIG_VALUE_0=/evil.sh",
        "GIT_OPTIONAL_LOCKS=1", "GIT_AUTHOR_NAME=me",    "HOME=/h",
    };
    EXPECT_EQ(git_child_environment(gateway, true),
              (std::vector<std::string>{"PATH=/bin", "GIT_AUTHOR_NAME=me", "HOME=/h", "GIT_OPTIONAL_LOCKS=0"}));
    EXPECT_EQ(git_child_environment(gateway, false),
              (std::vector<std::string>{"PATH=/bin", "GIT_OPTIONAL_LOCKS=1", "GIT_AUTHOR_NAME=me", "HOME=/h"}));
}

}  // namespace
}  // namespace vesk
