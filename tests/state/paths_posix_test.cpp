// A home that is not UTF-8 (a POSIX environment holds any bytes), and program lookup on the
// disk with a POSIX PATH: regular files only, links followed, the mode's exec bit not tested,
// never the working directory.
#include "state/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(Home, TextReplacesInvalidUtf8) {
    ::setenv("HOME", "/home/\xff" "x", 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("HOMEDRIVE");
    ::unsetenv("HOMEPATH");
    EXPECT_EQ(home_dir_string(), "/home/\xEF\xBF\xBDx");
    EXPECT_EQ(home_dir().string(), "/home/\xff" "x");
}

class WhichReal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        ::unsetenv("PATHEXT");
    }
    void file(const fs::path& p, unsigned mode = 0644) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), mode);
    }
    support::TempDir temp_{"vesk-which"};
    fs::path dir_ = temp_.path();
};

TEST_F(WhichReal, RegularFilesOnlyLinksFollowedExecBitNotTested) {
    fs::create_directories(dir_ / "bin1" / "prog");        // a directory is passed over
    fs::create_directories(dir_ / "bin2");
    fs::create_symlink(dir_ / "nowhere", dir_ / "bin2" / "prog");  // dangling link too
    file(dir_ / "bin3" / "prog", 0644);                     // not executable: still found
    file(dir_ / "bin4" / "prog", 0755);
    const std::string path = (dir_ / "bin1").string() + ":" + (dir_ / "bin2").string() + ":" +
                             (dir_ / "bin3").string() + ":" + (dir_ / "bin4").string();
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(which("prog"), (dir_ / "bin3" / "prog").string());

    fs::create_symlink(dir_ / "bin4" / "prog", dir_ / "bin2" / "linked");
    EXPECT_EQ(which("linked"), (dir_ / "bin2" / "linked").string());
    EXPECT_EQ(which("absent"), std::nullopt);

    file(dir_ / "bin4" / "tool.sh");
    EXPECT_EQ(which("tool"), std::nullopt);
    ::setenv("PATHEXT", ".py;.sh", 1);
    EXPECT_EQ(which("tool"), (dir_ / "bin4" / "tool.sh").string());
}

TEST_F(WhichReal, NeverFromTheWorkingDirectory) {
    file(dir_ / "prog", 0755);
    const fs::path start = fs::current_path();
    fs::current_path(dir_);
    for (const char* path : {"", ":", ".", "./", "::.:", "sub:."}) {
        ::setenv("PATH", path, 1);
        EXPECT_EQ(which("prog"), std::nullopt) << "PATH=" << path;
    }
    ::unsetenv("PATH");
    EXPECT_EQ(which("prog"), std::nullopt);
    fs::current_path(start);
}

}  // namespace
}  // namespace vesk
