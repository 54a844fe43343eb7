#include "async/taskguard.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "async/clock.h"
#include "runtime/runtime.h"
#include "support/proc.h"
#include "support/runtime.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

using support::eventually;  // polls from the test thread; the tasks run on the workers

class TaskGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt_ = support::make_runtime(4);
        ASSERT_TRUE(rt_);
    }
    std::unique_ptr<Runtime> rt_;
};

// Sleeps on a timer, holding `held`; records whether it ever got past the sleep.
awaitable<void> sleeper(std::shared_ptr<int> held, std::atomic<bool>& started,
                        std::atomic<bool>& woke) {
    started = true;
    co_await sleep_for(real_clock(), 1h);
    woke = true;
    (void)held;
}

TEST_F(TaskGuardTest, DroppedGuardStopsATaskThatWaitsAndReleasesWhatItHolds) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> started{false}, woke{false};
    auto guard = spawn(sleeper(std::move(held), started, woke));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_FALSE(guard.finished());
    guard = TaskGuard();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    EXPECT_FALSE(woke.load());
}

TEST_F(TaskGuardTest, FinishedTaskIsUnaffected) {
    std::atomic<int> value{0};
    auto guard = spawn([](std::atomic<int>& value) -> awaitable<void> {
        value = 7;
        co_return;
    }(value));
    ASSERT_TRUE(eventually([&] { return guard.finished(); }));
    guard.abort();
    EXPECT_TRUE(guard.empty());
    EXPECT_EQ(value.load(), 7);
}

TEST_F(TaskGuardTest, RunningTaskStopsSoonAfterItsNextWait) {
    // The abort reaches the task when its running step ends; the step it has already been
    // resumed into runs, and the wait after that stops it.
    std::atomic<bool> spinning{false}, release{false}, continued{false};
    auto guard = spawn([](std::atomic<bool>& spinning, std::atomic<bool>& release,
                          std::atomic<bool>& continued) -> awaitable<void> {
        spinning = true;
        while (!release.load()) std::this_thread::yield();  // a step that runs on
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, use_awaitable);
        co_await asio::post(ex, use_awaitable);
        continued = true;
    }(spinning, release, continued));
    ASSERT_TRUE(eventually([&] { return spinning.load(); }));
    std::thread([g = std::move(guard)]() mutable { g.abort(); }).join();  // from another thread
    release = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(continued.load());
}

awaitable<void> owner(std::shared_ptr<int> inner_held, std::atomic<bool>& inner_started,
                      std::atomic<bool>& inner_woke) {
    std::atomic<bool> started{false}, woke{false};
    auto inner = spawn(sleeper(std::move(inner_held), inner_started, inner_woke));
    co_await sleep_for(real_clock(), 1h);
}

TEST_F(TaskGuardTest, GuardDroppedInAnAbortedOwnerAbortsItsTaskToo) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> started{false}, woke{false};
    auto outer = spawn(owner(std::move(held), started, woke));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    outer.abort();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    EXPECT_FALSE(woke.load());
}

TEST_F(TaskGuardTest, MoveAssignmentAbortsThePreviousTask) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> started{false}, woke{false};
    auto guard = spawn(sleeper(std::move(held), started, woke));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    guard = spawn([]() -> awaitable<void> { co_return; }());
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST_F(TaskGuardTest, AbortedTaskCannotSwallowTheAbort) {
    // A task that catches the abort and tries to wait again is stopped at that wait as well.
    std::atomic<bool> caught{false}, waited_again{false};
    std::atomic<bool> started{false};
    auto guard = spawn([](std::atomic<bool>& started, std::atomic<bool>& caught,
                          std::atomic<bool>& waited_again) -> awaitable<void> {
        started = true;
        try {
            co_await sleep_for(real_clock(), 1h);
        } catch (...) {
            caught = true;
        }
        co_await sleep_for(real_clock(), 1ms);
        waited_again = true;
    }(started, caught, waited_again));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    guard.abort();
    ASSERT_TRUE(eventually([&] { return caught.load(); }));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(waited_again.load());
}


// Waits for a value that `holder` is to send; `holder` keeps the only sender in its frame.
awaitable<void> handoff_waiter(std::atomic<int>& waiting) {
    auto ex = co_await asio::this_coro::executor;
    Handoff<bool> handoff(ex);
    auto holder = spawn([](HandoffSender<bool> sender, std::atomic<int>& waiting) -> awaitable<void> {
        waiting.fetch_add(1);
        co_await sleep_for(real_clock(), 1h);
        sender.send(true);
    }(handoff.sender(), waiting));
    auto got = co_await handoff.wait();
    (void)got;
}

TEST(TaskGuardShutdown, TasksWhoseFramesHoldSendersGoWithTheirRuntime) {
    // Frames released as the runtime goes hold senders of waits on that same runtime, and some
    // tasks have an abort still queued on their strands: letting go of a task's strand there
    // must not take the runtime's lock a second time.
    constexpr int kPairs = 64;
    auto rt = support::make_runtime(4);
    ASSERT_TRUE(rt);
    std::atomic<int> waiting{0};
    std::vector<TaskGuard> guards;
    for (int i = 0; i < kPairs; ++i) guards.push_back(spawn_on(rt->executor(), handoff_waiter(waiting)));
    ASSERT_TRUE(eventually([&] { return waiting.load() == kPairs; }));
    for (int i = 0; i < kPairs; i += 2) guards[i].abort();
    std::atomic<bool> gone{false};
    std::thread stopper([&] {
        rt.reset();
        gone = true;
    });
    const bool stopped = eventually([&] { return gone.load(); });
    EXPECT_TRUE(stopped) << "the runtime's shutdown is stuck";
    if (stopped) {
        stopper.join();
    } else {
        stopper.detach();
    }
    guards.clear();
}

}  // namespace
}  // namespace vesk
