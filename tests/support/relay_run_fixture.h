// A private home with the test relay and `vesk` under a path of the test's own (a hard link,
// no copy), so the service tests' search for left-over bridges, which may run beside these,
// never sees ours; `vesk(...)` runs a command there to its end.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_run.h"
#include "support/relay_fakes.h"
#include "support/temp_dir.h"

namespace vesk::support {

class RelayRunFixture : public ::testing::Test {
protected:
    RelayRunFixture(const char* temp_name, const char* relay_token)
        : temp_(temp_name), root_(temp_.path()), relay_token_(relay_token) {}

    void SetUp() override {
        namespace fs = std::filesystem;
        ASSERT_TRUE(temp_.made());
        env_ = private_home_env(root_);
        fs::create_directories(root_ / "scratch");
        fs::create_directories(root_ / "prog");
        vesk_ = (root_ / "prog" / "vesk").string();
        std::error_code linked;
        fs::create_hard_link(VESK_BINARY, vesk_, linked);
        if (linked) fs::copy_file(VESK_BINARY, vesk_);
        relay_ = std::make_unique<FakeRelay>(root_ / "scratch", relay_token_);
    }

    std::filesystem::path state_path() const { return root_ / "cfg" / "tavro-mobile" / "state.json"; }

    RunOutcome vesk(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
        auto env = env_;
        for (auto& [k, v] : extra) env[k] = v;
        return run_to_end(vesk_, args, env, root_ / "scratch", "cmd" + std::to_string(runs_++),
                          std::chrono::seconds(60));
    }

    TempDir temp_;
    std::filesystem::path root_;
    const char* relay_token_;
    std::map<std::string, std::string> env_;
    std::string vesk_;
    std::unique_ptr<FakeRelay> relay_;
    int runs_ = 0;
};

}  // namespace vesk::support
