#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/clock.h"
#include "support/runtime.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

using support::make_runtime;

TEST(Runtime, OneWorkerPerProcessorAndBecomesCurrent) {
    auto rt = make_runtime();
    EXPECT_EQ(rt->worker_count(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(Runtime::current(), rt.get());
    rt->shutdown();
    EXPECT_EQ(Runtime::current(), nullptr);
}

awaitable<std::thread::id> thread_of_spawned_task() {
    auto ex = co_await asio::this_coro::executor;
    Handoff<std::thread::id> seen(ex);
    auto tx = seen.sender();
    auto guard = spawn([](HandoffSender<std::thread::id> tx) -> awaitable<void> {
        tx.send(std::this_thread::get_id());
        co_return;
    }(tx));
    auto id = co_await seen.wait();
    co_return id.value();
}

TEST(Runtime, BodyRunsOnTheCallingThreadAndSpawnedTasksOnWorkers) {
    auto rt = make_runtime(2);
    auto body = []() -> awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto here = std::this_thread::get_id();
        auto there = co_await thread_of_spawned_task();
        co_return std::make_pair(here, there);
    };
    auto [body_thread, task_thread] = rt->block_on(body());
    EXPECT_EQ(body_thread, std::this_thread::get_id());
    EXPECT_NE(task_thread, std::this_thread::get_id());
}

// Tasks are placed on the workers in turn, and each stays on its worker's thread across its
// waits: four tasks on four workers run on four threads, and every one resumes from a timer
// (and from a handoff sent by another thread) on the thread it started on.
TEST(Runtime, TasksAreSpreadOverTheWorkersAndStayOnTheirOwn) {
    constexpr int kTasks = 4;
    auto rt = make_runtime(kTasks);
    auto body = []() -> awaitable<std::vector<std::string>> {
        std::vector<std::string> verdicts(kTasks, "not run");
        std::vector<std::thread::id> started(kTasks);
        auto ex = co_await asio::this_coro::executor;
        Handoff<bool> all(ex);
        auto tx = all.sender();
        std::atomic<int> left{kTasks};
        std::vector<TaskGuard> tasks;
        for (int i = 0; i < kTasks; ++i) {
            tasks.push_back(spawn([](int i, std::vector<std::string>& verdicts,
                                     std::vector<std::thread::id>& started, std::atomic<int>& left, HandoffSender<bool> tx) -> awaitable<void> {
                const auto home = std::this_thread::get_id();
                started[i] = home;
                auto nap = sleep_for(real_clock(), 20ms);
                co_await std::move(nap);
                const bool after_timer = std::this_thread::get_id() == home;
                auto ex = co_await asio::this_coro::executor;
                Handoff<int> from_outside(ex);
                std::thread([tx = from_outside.sender()] { tx.send(1); }).detach();
                auto got = co_await from_outside.wait();
                const bool after_handoff = got && std::this_thread::get_id() == home;
                verdicts[i] = after_timer && after_handoff ? "ok" : "moved to another thread";
                if (--left == 0) tx.send(true);
            }(i, verdicts, started, left, tx)));
        }
        auto done = co_await all.wait();
        (void)done;
        std::sort(started.begin(), started.end());
        if (std::unique(started.begin(), started.end()) != started.end()) verdicts.push_back("shared a thread");
        co_return verdicts;
    };
    for (const auto& verdict : rt->block_on(body())) EXPECT_EQ(verdict, "ok");
}

TEST(Runtime, BlockOnReturnsValuesAndRethrowsFaults) {
    auto rt = make_runtime(1);
    auto value = []() -> awaitable<Result<int>> { co_return 41 + 1; };
    auto result = rt->block_on(value());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, 42);

    auto nothing = []() -> awaitable<void> { co_return; };
    rt->block_on(nothing());  // a second body on the same runtime

    auto faulty = []() -> awaitable<int> {
        throw std::runtime_error("boom");
        co_return 0;
    };
    EXPECT_THROW(rt->block_on(faulty()), std::runtime_error);
}

TEST(Runtime, BlockingJobsRunSideBySideOffTheWorkers) {
    // Every job waits until all of them have started: this only finishes when the pool gives
    // each job a thread of its own.
    constexpr int kJobs = 24;  // also spelled out in the task below
    auto rt = make_runtime(2);
    std::latch all_started(kJobs);
    auto body = [&]() -> awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> sum{0};
        std::atomic<int> done{0};
        Handoff<bool> finished(ex);
        auto tx = finished.sender();
        std::vector<TaskGuard> guards;
        for (int i = 0; i < kJobs; ++i) {
            guards.push_back(spawn([](int i, std::latch& started, std::atomic<int>& sum,
                                      std::atomic<int>& done, HandoffSender<bool> tx) -> awaitable<void> {
                auto worker = std::this_thread::get_id();
                auto r = co_await spawn_blocking([&started, worker, i] {
                    EXPECT_NE(std::this_thread::get_id(), worker);
                    started.arrive_and_wait();
                    return i;
                });
                sum += r.ok() ? *r : -1000;
                if (++done == 24) tx.send(true);
            }(i, all_started, sum, done, tx)));
        }
        auto got = co_await finished.wait();
        EXPECT_TRUE(got.has_value());
        co_return sum.load();
    };
    EXPECT_EQ(rt->block_on(body()), kJobs * (kJobs - 1) / 2);
}

TEST(Runtime, BlockingJobFailuresAreErrors) {
    auto rt = make_runtime(1);
    auto body = []() -> awaitable<std::string> {
        auto r = co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
        co_return r.ok() ? std::string("ok") : r.error().text();
    };
    EXPECT_EQ(rt->block_on(body()), "blocking task failed: disk on fire");

    auto void_job = []() -> awaitable<bool> {
        auto r = co_await spawn_blocking([] {});
        co_return r.ok();
    };
    EXPECT_TRUE(rt->block_on(void_job()));
}

TEST(Runtime, AbandonedBlockingJobRunsToItsEndAfterTheRuntimeIsGone) {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    {
        auto rt = make_runtime(1);
        auto body = [&]() -> awaitable<bool> {
            auto job = spawn_blocking([&] {
                while (!release.load()) std::this_thread::sleep_for(1ms);
                finished = true;
                return 7;
            });
            auto r = co_await with_timeout(real_clock(), 50ms, std::move(job));
            co_return r.has_value();
        };
        EXPECT_FALSE(rt->block_on(body()));  // gave up waiting; the job goes on
    }
    // The runtime is destroyed; the job's late result must be dropped without harm.
    release = true;
    while (!finished.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
}

TEST(Runtime, ShutdownDestroysPendingTasksAndWhatTheyHold) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    auto rt = make_runtime(2);
    std::atomic<bool> woke{false};
    auto guard = spawn([](std::shared_ptr<int> held, std::atomic<bool>& woke) -> awaitable<void> {
        co_await sleep_for(real_clock(), 1h);
        woke = *held == 1;
    }(std::move(held), woke));
    rt->shutdown();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(woke.load());
    guard = TaskGuard();  // dropping a guard after shutdown is harmless
}

TEST(Handoff, ValueFromAnotherThreadResumesTheWaiterOnItsExecutor) {
    asio::io_context ctx;
    std::optional<int> got;
    std::thread::id resumed_on;
    std::thread sender_thread;
    asio::co_spawn(ctx, [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Handoff<int> box(ex);
        auto tx = box.sender();
        sender_thread = std::thread([tx] {
            std::this_thread::sleep_for(10ms);
            tx.send(5);
            tx.send(6);  // only the first counts
        });
        got = co_await box.wait();
        resumed_on = std::this_thread::get_id();
    }, asio::detached);
    ctx.run();
    sender_thread.join();
    EXPECT_EQ(got, 5);
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(Handoff, SendersThatGoAwayEndTheWaitWithNone) {
    asio::io_context ctx;
    bool ended = false;
    std::optional<int> got = 1;
    asio::co_spawn(ctx, [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Handoff<int> box(ex);
        {
            auto tx = box.sender();
            std::thread([tx] {}).join();
        }
        got = co_await box.wait();
        ended = true;
    }, asio::detached);
    ctx.run();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(got.has_value());
}

TEST(Handoff, LateSendAfterTheWaiterAndItsContextAreGone) {
    std::optional<HandoffSender<int>> kept;
    {
        asio::io_context ctx;
        asio::co_spawn(ctx, [&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            Handoff<int> box(ex);
            kept = box.sender();
            co_await box.wait();
        }, asio::detached);
        ctx.run_for(10ms);
    }  // the pending waiter is destroyed with its context
    std::thread([tx = *kept] { tx.send(3); }).join();
    kept.reset();
}

}  // namespace
}  // namespace vesk
