#include "async/clock.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A single-threaded context driven step by step: after each advance of the virtual clock the
// test runs whatever became ready, so every outcome is deterministic.
class VirtualTime : public ::testing::Test {
protected:
    void settle() {
        ctx_.restart();
        ctx_.poll();
    }
    asio::io_context ctx_;
    VirtualClock clock_;
};

TEST_F(VirtualTime, SleepersWakeInDeadlineOrderOnlyWhenTheirTimeComes) {
    std::vector<std::string> log;
    auto nap = [&](std::string name, std::chrono::seconds d) -> awaitable<void> {
        co_await sleep_for(clock_, d);
        log.push_back(name);
    };
    asio::co_spawn(ctx_, nap("30m", 30min), asio::detached);
    asio::co_spawn(ctx_, nap("20s", 20s), asio::detached);
    asio::co_spawn(ctx_, nap("60s", 60s), asio::detached);
    asio::co_spawn(ctx_, nap("20s again", 20s), asio::detached);
    settle();
    EXPECT_EQ(clock_.sleepers(), 4u);

    clock_.advance(19s);
    settle();
    EXPECT_TRUE(log.empty());
    clock_.advance(1s);
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"20s", "20s again"}));
    clock_.advance(10min);
    settle();
    EXPECT_EQ(log.size(), 3u);
    EXPECT_TRUE(clock_.advance_to_next_deadline());
    settle();
    EXPECT_EQ(log.back(), "30m");
    EXPECT_FALSE(clock_.advance_to_next_deadline());
    EXPECT_EQ(clock_.now() - SteadyTime(), SteadyTime::duration(24h * 365 + 30min));
}

TEST_F(VirtualTime, BothTimesMoveTogether) {
    auto system_start = clock_.system_now();
    auto steady_start = clock_.now();
    clock_.advance(90s);
    EXPECT_EQ(clock_.system_now() - system_start, 90s);
    EXPECT_EQ(clock_.now() - steady_start, 90s);
}

TEST_F(VirtualTime, DeadlineRaceCancelsTheLoserAndReleasesIt) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::optional<std::optional<int>> outcome;
    auto slow = [](const Clock& clock, std::shared_ptr<int> held) -> awaitable<int> {
        co_await sleep_for(clock, 60s);
        co_return *held + 1;
    };
    auto race = [&]() -> awaitable<void> {
        auto op = slow(clock_, std::move(held));
        outcome = co_await with_timeout(clock_, 20s, std::move(op));
    };
    asio::co_spawn(ctx_, race(), asio::detached);
    settle();
    EXPECT_EQ(clock_.sleepers(), 2u);
    clock_.advance(20s);
    settle();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    EXPECT_EQ(clock_.sleepers(), 0u);  // the loser's sleep was taken off the clock
    EXPECT_TRUE(watch.expired());
}

TEST_F(VirtualTime, OperationThatFinishesFirstWins) {
    std::optional<std::optional<int>> outcome;
    bool void_done = false;
    auto quick = [](const Clock& clock) -> awaitable<int> {
        co_await sleep_for(clock, 5s);
        co_return 9;
    };
    auto race = [&]() -> awaitable<void> {
        auto op = quick(clock_);
        outcome = co_await with_timeout(clock_, 20s, std::move(op));
        auto nap = sleep_for(clock_, 1s);
        void_done = co_await with_timeout(clock_, 2s, std::move(nap));
    };
    asio::co_spawn(ctx_, race(), asio::detached);
    settle();
    clock_.advance(5s);
    settle();
    clock_.advance(1s);
    settle();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, 9);
    EXPECT_TRUE(void_done);
    EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(VirtualTime, PastDeadlineDoesNotSleep) {
    bool done = false;
    auto task = [&]() -> awaitable<void> {
        co_await clock_.sleep_until(clock_.now() - 1s);
        co_await sleep_for(clock_, 0s);
        done = true;
    };
    asio::co_spawn(ctx_, task(), asio::detached);
    settle();
    EXPECT_TRUE(done);
}

TEST(RealClock, SleepsAndTimesOut) {
    asio::io_context ctx;
    std::optional<bool> finished;
    auto task = [&]() -> awaitable<void> {
        const Clock& clock = real_clock();
        auto start = clock.now();
        co_await sleep_for(clock, 20ms);
        EXPECT_GE(clock.now() - start, 20ms);
        auto nap = sleep_for(clock, 1h);
        finished = co_await with_timeout(clock, 30ms, std::move(nap));
    };
    asio::co_spawn(ctx, task(), asio::detached);
    ctx.run();
    EXPECT_EQ(finished, false);
}

}  // namespace
}  // namespace vesk
