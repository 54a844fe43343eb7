// The runtime a test's coroutines run on, and fixtures that pair one with a private directory
// (and a private home in it).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "runtime/runtime.h"  // the runtime of src/, not this file
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk::support {

// A runtime with `workers` worker threads (0: one per processor); null, and a test failure,
// when it cannot be built. Fixtures ASSERT the result in SetUp.
inline std::unique_ptr<Runtime> make_runtime(unsigned workers = 0) {
    auto built = Runtime::build(RuntimeOptions{workers});
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().text());
    return built.ok() ? built.release_value() : nullptr;
}

// Fixture: a two-worker runtime rt_ for every test, stopped in TearDown.
class RuntimeTest : public ::testing::Test {
protected:
    static constexpr unsigned kWorkers = 2;

    void SetUp() override {
        rt_ = make_runtime(kWorkers);
        ASSERT_TRUE(rt_);
    }
    void TearDown() override { rt_.reset(); }

    std::unique_ptr<Runtime> rt_;
};

// Fixture: a fresh private directory dir_ ("<prefix>-XXXXXX") and a two-worker runtime rt_ for
// every test. The runtime stops in TearDown, before the directory and its files go.
class TempDirRuntimeTest : public ::testing::Test {
protected:
    static constexpr unsigned kWorkers = 2;

    explicit TempDirRuntimeTest(std::string_view prefix) : temp_(prefix), dir_(temp_.path()) {}
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        rt_ = make_runtime(kWorkers);
        ASSERT_TRUE(rt_);
    }
    void TearDown() override { rt_.reset(); }

    TempDir temp_;
    std::filesystem::path dir_;
    std::unique_ptr<Runtime> rt_;
};

// Fixture: TempDirRuntimeTest with HOME (and the configuration folder) in dir_.
class PrivateHomeRuntimeTest : public TempDirRuntimeTest {
protected:
    explicit PrivateHomeRuntimeTest(std::string_view prefix) : TempDirRuntimeTest(prefix) {}
    void SetUp() override {
        TempDirRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        use_private_home(dir_);
    }
};

}  // namespace vesk::support
