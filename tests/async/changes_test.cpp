#include "async/changes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vesk {
namespace {

TEST(StateChanges, EveryNotificationCountsOnceAndRunsTheInstalledWakeUp) {
    std::atomic<int> woken{0};
    set_state_change_waker([&] { woken.fetch_add(1); });
    const std::uint64_t before = state_change_counter();
    constexpr int kThreads = 8;
    constexpr int kEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) notify_state_changed();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(state_change_counter() - before, std::uint64_t{kThreads * kEach});
    EXPECT_EQ(woken.load(), kThreads * kEach);

    // Removed: only the counter moves.
    set_state_change_waker(nullptr);
    notify_state_changed();
    EXPECT_EQ(woken.load(), kThreads * kEach);
    EXPECT_EQ(state_change_counter() - before, std::uint64_t{kThreads * kEach + 1});
}

TEST(StateChanges, TheWatcherWakeUpCanBeReplacedFromInsideItself) {
    int first = 0, second = 0;
    wake_agent_watcher();  // nothing installed: nothing happens
    set_agent_watcher_waker([&] {
        ++first;
        set_agent_watcher_waker([&] { ++second; });
    });
    wake_agent_watcher();
    wake_agent_watcher();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    set_agent_watcher_waker(nullptr);
    wake_agent_watcher();
    EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace vesk
