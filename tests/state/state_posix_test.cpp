// The state store on POSIX: a link, a second link or a mode open to others in the state
// file's place, and a link or a folder in the lock file's place, with the texts a Linux user
// reads. The cases that mean the same on every system are in state_test.cpp.
#include "state/state.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/state_dir.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using support::kInitialText;
using support::StateDir;

TEST_F(StateDir, LinksAndForeignModesAreRefusedWithoutFollowing) {
    const std::string good = "{\"devices\": [{\"id\": \"x\"}]}";
    write_private(root_ / "target.json", good);
    fs::create_directories(dir());

    struct Case {
        const char* name;
        std::function<void()> make;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"symbolic link", [&] { fs::create_symlink(root_ / "target.json", state_path()); },
         "path is not a plain file"},
        {"two hard links", [&] { fs::create_hard_link(root_ / "target.json", state_path()); },
         "file has multiple hard links"},
        {"readable by others",
         [&] {
             write_state(good);
             fs::permissions(state_path(), fs::perms::others_read, fs::perm_options::add);
         },
         "mode 0604 grants access to other users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(state_path(), ignored);
        c.make();
        StateStore store(state_path());
        store.data()["devices"].push_back({{"id", "kept"}});
        auto reloaded = reload_state(store);
        ASSERT_FALSE(reloaded.ok());
        EXPECT_EQ(reloaded.error().type(), "StateError");
        EXPECT_THAT(reloaded.error().text(),
                    StartsWith(state_path().string() + " is unreadable ("));
        EXPECT_THAT(reloaded.error().text(), HasSubstr(c.why));
        EXPECT_THAT(reloaded.error().text(),
                    HasSubstr("). Move it aside to start fresh; every device will need to pair again."));
        // Memory keeps what it had; the file and the link target keep their bytes.
        EXPECT_EQ(store.data()["devices"], Json::parse(R"([{"id": "kept"}])"));
        EXPECT_EQ(read(root_ / "target.json"), good);
    }
}

TEST_F(StateDir, LockFileRefusesALinkOrAFolderInItsPlace) {
    StateStore store = open();
    fs::path lock_path = dir() / "state.json.lock";
    {
        auto lock = lock_state(store);
        ASSERT_TRUE(lock.ok()) << lock.error().text();
    }

    fs::remove(lock_path);
    fs::create_symlink(root_ / "elsewhere", lock_path);
    auto linked = lock_state(store);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().type(), "OSError");
    EXPECT_EQ(linked.error().text(), lock_path.string() + ": path is not a plain file");
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));  // the link was not followed

    // A folder in the lock file's place: the failure names the lock file.
    fs::remove(lock_path);
    fs::create_directory(lock_path);
    auto folder = lock_state(store);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().type(), "OSError");
    EXPECT_EQ(folder.error().text(), lock_path.string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace vesk
