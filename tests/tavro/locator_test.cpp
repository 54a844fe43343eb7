// The tavro search on real files: VESK_TAVRO_PATH, PATH and the install folders.
#include "tavro/locator.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

namespace fs = std::filesystem;

class TavroSearch : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("vesk-tavro-test-" + std::to_string(rd()));
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "bin");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::unsetenv("USERPROFILE");
        ::unsetenv("HOMEDRIVE");
        ::unsetenv("HOMEPATH");
        ::unsetenv("LOCALAPPDATA");
        ::unsetenv("PATHEXT");
        ::unsetenv("VESK_TAVRO_PATH");
        ::setenv("PATH", (root_ / "bin").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // A plain file, not executable: only its existence counts.
    std::string touch(const fs::path& rel) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        return p.string();
    }
    std::string at(const fs::path& rel) const { return (root_ / rel).string(); }

    fs::path root_;
};

TEST_F(TavroSearch, NothingInstalled) { EXPECT_EQ(find_tavro_binary(), std::nullopt); }

TEST_F(TavroSearch, OverrideNamesAnyPlainFile) {
    touch("bin/tavro");
    const std::string chosen = touch("elsewhere/not-executable.txt");
    ::setenv("VESK_TAVRO_PATH", chosen.c_str(), 1);
    EXPECT_EQ(find_tavro_binary(), chosen);
}

TEST_F(TavroSearch, OverrideIsFollowedThroughLinksAndKeptAsGiven) {
    touch("real/tavro");
    fs::create_symlink(root_ / "real/tavro", root_ / "link");
    ::setenv("VESK_TAVRO_PATH", at("link").c_str(), 1);
    EXPECT_EQ(find_tavro_binary(), at("link"));
}

TEST_F(TavroSearch, UnusableOverrideFallsBackToPath) {
    const std::string on_path = touch("bin/tavro");
    fs::create_directories(root_ / "folder");
    fs::create_symlink(root_ / "folder", root_ / "folder-link");
    fs::create_symlink(root_ / "missing", root_ / "dangling");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    touch("caf\xe9");  // a real file whose name is not UTF-8
    for (const std::string& value :
         {std::string(), at("folder"), at("folder-link"), at("missing"), at("dangling"),
          at("fifo"), at("caf\xe9")}) {
        ::setenv("VESK_TAVRO_PATH", value.c_str(), 1);
        EXPECT_EQ(find_tavro_binary(), on_path) << value;
    }
}

TEST_F(TavroSearch, PathWinsOverInstallFolders) {
    ::setenv("LOCALAPPDATA", at("local").c_str(), 1);
    touch("local/Programs/Tavro/bin/tavro.exe");
    touch("home/.local/bin/tavro");
    const std::string on_path = touch("bin/tavro");
    EXPECT_EQ(find_tavro_binary(), on_path);
}

TEST_F(TavroSearch, InstallFoldersInOrderThenTheLinuxName) {
    ::setenv("LOCALAPPDATA", at("local").c_str(), 1);
    touch("home/.local/bin/tavro");
    EXPECT_EQ(find_tavro_binary(), at("home/.local/bin/tavro"));
    touch("home/.local/bin/tavro.exe");
    EXPECT_EQ(find_tavro_binary(), at("home/.local/bin/tavro.exe"));
    touch("local/Programs/Tavro/bin/tavro.exe");
    EXPECT_EQ(find_tavro_binary(), at("local/Programs/Tavro/bin/tavro.exe"));
    // Without LOCALAPPDATA its folder is not searched.
    ::unsetenv("LOCALAPPDATA");
    EXPECT_EQ(find_tavro_binary(), at("home/.local/bin/tavro.exe"));
}

TEST_F(TavroSearch, FoldersAndPipesInInstallFoldersDoNotCount) {
    fs::create_directories(root_ / "home/.local/bin/tavro.exe");
    fs::create_directories(root_ / "home/.local/bin");
    ASSERT_EQ(::mkfifo(at("home/.local/bin/tavro").c_str(), 0600), 0);
    EXPECT_EQ(find_tavro_binary(), std::nullopt);
}

TEST_F(TavroSearch, InstallDirs) {
    EXPECT_EQ(tavro_install_dirs(), std::vector<std::string>{at("home") + "/.local/bin"});
    ::setenv("LOCALAPPDATA", "/x/caf\xe9", 1);
    EXPECT_EQ(tavro_install_dirs(),
              (std::vector<std::string>{"/x/caf\xef\xbf\xbd/Programs/Tavro/bin",
                                        at("home") + "/.local/bin"}));
    // With no home variable at all, the home folder is "~", searched relative to the
    // current folder like any relative path.
    ::unsetenv("HOME");
    EXPECT_EQ(tavro_install_dirs().back(), "~/.local/bin");
}

TEST_F(TavroSearch, LocatorSearchesOnceAndKeepsItsAnswer) {
    const TavroLocator none = new_tavro_locator();
    EXPECT_FALSE(tavro_available(none));
    EXPECT_EQ(tavro_binary_path(none), std::nullopt);

    // Installed after the locator was built: not seen by it, only by a new one.
    const std::string installed = touch("bin/tavro");
    EXPECT_FALSE(tavro_available(none));
    const TavroLocator found = new_tavro_locator();
    EXPECT_EQ(tavro_binary_path(found), installed);

    // Removed later: the path is kept (running it then fails in the runner).
    fs::remove(installed);
    EXPECT_EQ(tavro_binary_path(found), installed);
    EXPECT_TRUE(tavro_available(found));
}

TEST(TavroLocator, CopiesShareOneValue) {
    const TavroLocator a = TavroLocator::with_path("/opt/tavro");
    TavroLocator b = a;
    EXPECT_EQ(tavro_binary_path(b), "/opt/tavro");
    b = TavroLocator();
    EXPECT_FALSE(tavro_available(b));
    EXPECT_EQ(tavro_binary_path(a), "/opt/tavro");
    // An empty path is held, though the runner will not run it.
    EXPECT_TRUE(tavro_available(TavroLocator::with_path("")));
    EXPECT_FALSE(tavro_available(TavroLocator::with_path(std::nullopt)));
}

TEST(TavroLocator, ManyReadersAtOnce) {
    const TavroLocator shared = TavroLocator::with_path("/usr/bin/tavro");
    std::vector<std::thread> readers;
    std::vector<int> matches(8, 0);
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t, copy = shared] {
            for (int i = 0; i < 2000; ++i)
                if (tavro_available(copy) && tavro_binary_path(copy) == "/usr/bin/tavro") ++matches[t];
        });
    }
    for (auto& r : readers) r.join();
    for (int m : matches) EXPECT_EQ(m, 2000);
}

}  // namespace
}  // namespace vesk
