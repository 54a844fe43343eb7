// The private-file tests' fixture: a private temporary folder as HOME, with the Windows home
// variables unset, and small helpers to write, read, list and open in it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk::support {

namespace fs = std::filesystem;

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        unset_env_var("USERPROFILE");
        unset_env_var("HOMEDRIVE");
        unset_env_var("HOMEPATH");
        set_env_var("HOME", dir_.string().c_str());
    }
    void write(const fs::path& p, const std::string& text) { write_file(p, text); }
    std::string read(const fs::path& p) { return read_file(p); }
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static platform::File open(const fs::path& p, platform::OpenFor how = platform::OpenFor::Read) {
        auto f = platform::open_file(p, how);
        EXPECT_TRUE(f.ok()) << p << ": " << (f.ok() ? "" : f.error().text());
        return f.ok() ? f.release_value() : platform::File();
    }
    TempDir temp_{"vesk-private"};
    fs::path dir_ = temp_.path();
};

}  // namespace vesk::support
