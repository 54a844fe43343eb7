// relay run's loop on a virtual clock, without bridges: the agent watcher restarted with how
// it ended, and a state file that cannot be read leaving everything as it was.
#include "relay/runloop.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/clock.h"
#include "async/taskguard.h"
#include "state/state.h"
#include "support/proc.h"
#include "support/relay_bridge.h"
#include "support/runtime.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

class RelayRunLoopTest : public support::PrivateHomeRuntimeTest {
protected:
    RelayRunLoopTest() : PrivateHomeRuntimeTest("vesk-relay-loop") {}

    // The loop over a fresh state file, with `watcher` as the agent watcher's body.
    void start(std::function<awaitable<void>(std::shared_ptr<const HostContext>)> watcher) {
        auto opened = open_state();
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        RelayRunOptions options;
        options.store = std::make_shared<SharedStateStore>(opened.release_value());
        options.out = out_.sink();
        options.err = err_.sink();
        options.bridge_log = bridge_log_.sink();
        options.agent_watcher = std::move(watcher);
        options.clock = &clock_;
        loop_ = spawn(run(std::move(options)));
    }
    awaitable<void> run(RelayRunOptions options) {
        auto op = relay_run_loop("ws://127.0.0.1:9/", "token", std::move(options));
        auto ended = co_await std::move(op);
        ended_.store(true);
    }
    // Waits until the loop sleeps between passes, then ends that sleep: the next pass runs.
    void next_pass() {
        ASSERT_TRUE(support::eventually([&] { return clock_.sleepers() == 1; }, 20s));
        clock_.advance(kRelayPassInterval);
    }

    VirtualClock clock_;
    support::LogLines out_;
    support::LogLines err_;
    support::LogLines bridge_log_;
    std::atomic<bool> ended_{false};
    TaskGuard loop_;
};

TEST_F(RelayRunLoopTest, TheAgentWatcherIsRestartedWithHowItEnded) {
    std::atomic<int> starts{0};
    start([&starts](std::shared_ptr<const HostContext>) -> awaitable<void> {
        const int n = ++starts;
        if (n == 1) co_return;
        if (n == 2) throw std::runtime_error("the watcher broke");
        auto forever = sleep_for(real_clock(), 24h);  // aborted with the loop
        co_await std::move(forever);
    });
    // Each pass that finds the watcher over starts it again and says how it ended.
    std::vector<std::string> want{"relay: agent watcher stopped (None); restarting it",
                                  "relay: agent watcher stopped (the watcher broke); restarting it"};
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(support::eventually([&] {
            if (err_.lines().size() > i) return true;
            if (clock_.sleepers() == 1) clock_.advance(kRelayPassInterval);
            return false;
        }, 20s)) << i;
    }
    EXPECT_EQ(err_.lines(), want);
    // The third run goes on: later passes say nothing.
    for (int i = 0; i < 3; ++i) next_pass();
    ASSERT_TRUE(support::eventually([&] { return clock_.sleepers() == 1; }, 20s));
    EXPECT_EQ(starts.load(), 3);
    EXPECT_EQ(err_.lines(), want);
    EXPECT_TRUE(out_.lines().empty());
    EXPECT_FALSE(ended_.load());
    loop_ = TaskGuard();  // dropping the loop aborts the watcher
}

TEST_F(RelayRunLoopTest, AnUnreadableStateFileChangesNothing) {
    start([](std::shared_ptr<const HostContext>) -> awaitable<void> {
        auto forever = sleep_for(real_clock(), 24h);
        co_await std::move(forever);
    });
    ASSERT_TRUE(support::eventually([&] { return clock_.sleepers() == 1; }, 20s));
    const auto state = support::config_dir(dir_) / "state.json";
    std::filesystem::create_directories(state.parent_path());
    {
        std::ofstream broken(state, std::ios::trunc);
        broken << "{not json";
    }
    next_pass();
    ASSERT_TRUE(support::eventually([&] { return err_.lines().size() == 1; }, 20s));
    const std::string line = err_.lines().front();
    EXPECT_EQ(line.rfind("relay: could not reload the device list (", 0), 0u) << line;
    EXPECT_EQ(line.back(), ')') << line;
    EXPECT_FALSE(ended_.load());
    EXPECT_TRUE(out_.lines().empty());
}

}  // namespace
}  // namespace vesk
