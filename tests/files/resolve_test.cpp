// Resolution against the disk: canonical forms through links, missing names kept as given,
// the absolute and relative forms against python3's os.path on the same current directory.
#include "files/resolve.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/python_oracle.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class Resolve : public ::testing::Test {
protected:
    Resolve() : temp_("vesk-resolve") {}
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        real_ = fs::canonical(temp_.path()).string();
    }
    support::TempDir temp_;
    std::string real_;
};

TEST_F(Resolve, MissingNamesBelowALinkedFolderKeepTheirSpelling) {
    fs::create_directories(temp_.path() / "real" / "inner");
    fs::create_directory_symlink(temp_.path() / "real", temp_.path() / "link");
    EXPECT_EQ(resolve_path((temp_.path() / "link/new/deeper.txt").string()),
              real_ + "/real/new/deeper.txt");
    EXPECT_EQ(resolve_path((temp_.path() / "link/inner/../New").string()), real_ + "/real/New");
    EXPECT_EQ(resolve_path((temp_.path() / "link").string()), real_ + "/real");
    EXPECT_EQ(resolve_path(temp_.path().string() + "\\link\\inner"), real_ + "/real/inner");
    EXPECT_EQ(resolve_path(""), ".");
    EXPECT_EQ(resolve_path("/"), "/");
    // A name below a file cannot exist; it is kept after the file's canonical path.
    support::write_file(temp_.path() / "real" / "f", "x");
    EXPECT_EQ(resolve_path((temp_.path() / "link/f/g").string()), real_ + "/real/f/g");
    // A NUL never reaches the system: nothing of such a text exists.
    EXPECT_EQ(resolve_path(std::string("/tmp\0x", 6)), std::string("/tmp\0x", 6));
}

TEST_F(Resolve, RelativeTextsAgainstTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    fs::create_directories(temp_.path() / "w" / "a" / "b");
    fs::current_path(temp_.path() / "w");
    const std::string script =
        "import os, sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    p, s = line.split('\\t')\n"
        "    print(os.path.abspath(p) + '\\t' + os.path.relpath(p, s))\n";
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"a/b", "."}, {".", "a/b"}, {"a/../x", "a"}, {"../../../../../../../../x", "/"},
        {"/tmp", "a"}, {real_ + "/w/a", "a/b"},
    };
    std::string input, got;
    for (const auto& [p, s] : pairs) {
        input += p + "\t" + s + "\n";
        got += absolute_slash_path(p) + "\t" + relative_path(p, s) + "\n";
    }
    const std::string want = support::run_python(script, input);
    fs::current_path(before);
    EXPECT_EQ(got, want);
    EXPECT_EQ(absolute_slash_path(""), ".");
}

}  // namespace
}  // namespace vesk
