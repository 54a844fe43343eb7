// A test with the fake Task Scheduler first on PATH: a private home (so logs and the state
// file stay in it), a bin folder holding schtasks and powershell, and the fake's store.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_tasks.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk::support {

// What install-service --relay (and so add) answers where there is no Task Scheduler.
inline constexpr const char* kRelayServiceRefusal =
    "vesk: the Windows Task Scheduler (schtasks and powershell) is not available on this system, so "
    "VeskRelay cannot be set to start at logon, and the relay bridge was not started.\n"
    "  A phone paired through the relay (a device `vesk add` stored stays paired) reaches this\n"
    "  computer only while the bridge runs.\n"
    "  Start it now:       vesk relay run\n"
    "  Start it at logon:  systemctl --user enable --now vesk-relay (the systemd user unit\n"
    "                      vesk-relay.service)\n"
    "  Next time:          vesk add --no-service pairs a phone without this step\n";

class FakeTasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        use_private_home(root_);
        put_bin_first_on_path(root_);
        testing::FakeTaskScheduler::install(root_ / "bin");
        tasks_ = std::make_unique<testing::FakeTaskScheduler>();
        ::unsetenv("VESK_FAKE_TASK_PROGRAM");
        ::unsetenv("VESK_FAKE_TASK_EXIT");
    }
    void TearDown() override { tasks_.reset(); }

    testing::FakeTaskScheduler& tasks() { return *tasks_; }
    std::filesystem::path config() const { return config_dir(root_); }

    TempDir temp_{"vesk-service"};
    std::filesystem::path root_ = temp_.path();
    std::unique_ptr<testing::FakeTaskScheduler> tasks_;
};

}  // namespace vesk::support
