// The state store's tests on real files: a private temporary tree holding HOME and
// XDG_CONFIG_HOME, and the store's folder, files and temporary files in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "state/state.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk::support {

namespace fs = std::filesystem;

constexpr std::string_view kInitialText =
    "{\n  \"version\": 1,\n  \"devices\": [],\n  \"pairings\": [],\n  \"settings\": {}\n}";

// HOME and XDG_CONFIG_HOME inside one private temporary tree, so the store's directory checks
// never walk into the real user's files.
class StateDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        support::use_private_home(root_);
    }

    fs::path dir() const { return root_ / "cfg" / "tavro-mobile"; }
    fs::path state_path() const { return dir() / "state.json"; }

    // A state file as a user or an older version left it: private, so only its contents count.
    void write_state(std::string_view bytes) const { write_private(state_path(), bytes); }
    static void write_private(const fs::path& path, std::string_view bytes) {
        fs::create_directories(path.parent_path());
        fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }
    static std::string read(const fs::path& path) { return support::read_file(path); }
    StateStore open() {
        auto store = open_state();
        EXPECT_TRUE(store.ok()) << store.error().text();
        return store.release_value();
    }
    std::vector<std::string> temp_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir())) {
            std::string name = entry.path().filename().string();
            if (name.starts_with(".state-")) names.push_back(name);
        }
        return names;
    }

    support::TempDir temp_{"vesk-state-test"};
    fs::path root_ = temp_.path();
};

}  // namespace vesk::support
