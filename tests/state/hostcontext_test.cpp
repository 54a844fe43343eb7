// The host context: the label taken from the computer name, and the lock that admits one holder,
// lets waiters in as it is released, and survives waiters that are cancelled.
#include "state/hostcontext.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/clock.h"
#include "async/taskguard.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HostLabel, TextBeforeTheFirstDot) {
    struct Case {
        std::optional<std::string> value;
        const char* label;
    };
    const Case cases[] = {
        {"WORKSTATION", "WORKSTATION"},
        {"HOST.A.B", "HOST"},
        {".hidden", ""},
        {"", ""},
        {std::nullopt, ""},
        {std::string("BAD\xff"), ""},  // not valid UTF-8
        {"D\xc3\xa9SK.lan", "D\xc3\xa9SK"},
    };
    for (const Case& c : cases) EXPECT_EQ(host_label_of(c.value), c.label);
}

std::shared_ptr<SharedStateStore> temp_store(const fs::path& dir) {
    return std::make_shared<SharedStateStore>(StateStore(dir / "state.json"));
}

TEST(HostContextMaking, ReadsComputerNameAtThatMoment) {
    const fs::path dir = fs::temp_directory_path();
    support::set_env_var("COMPUTERNAME", "BUILD-01.corp.example");
    auto first = new_host_context(temp_store(dir), false, silent_host_log());
    support::unset_env_var("COMPUTERNAME");
    auto second = new_host_context(temp_store(dir), true, silent_host_log());
    support::set_env_var("COMPUTERNAME", "");
    auto third = new_host_context(temp_store(dir), true, silent_host_log());
    support::unset_env_var("COMPUTERNAME");
    EXPECT_EQ(first->host_label, "BUILD-01");
    EXPECT_FALSE(first->relay_mode);
    // Set to "": stays empty (the name the system gives when it is unset: hostcontext_posix_test).
    EXPECT_TRUE(second->relay_mode);
    EXPECT_EQ(third->host_label, "");

    // Each context has a lock of its own, free when made.
    auto held = first->lock.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(first->lock.try_lock().has_value());
    auto other = second->lock.try_lock();
    EXPECT_TRUE(other.has_value());
    held.reset();
    EXPECT_TRUE(first->lock.try_lock().has_value());
}

TEST(HostContextMaking, LogCallableIsKept) {
    std::vector<std::string> lines;
    auto context = new_host_context(temp_store(fs::temp_directory_path()), false,
                                    [&](std::string_view line) { lines.emplace_back(line); });
    context->log("push: sent");
    EXPECT_EQ(lines, std::vector<std::string>{"push: sent"});
}

// One thread runs the tasks step by step, so each outcome is deterministic.
class LockTasks : public ::testing::Test {
protected:
    void settle() {
        ctx_.restart();
        ctx_.poll();
    }
    asio::io_context ctx_;
    AsyncLock lock_;
};

TEST_F(LockTasks, WaitersGetTheLockOneAtATime) {
    std::vector<std::string> log;
    std::vector<AsyncLock::Guard> kept;
    auto taker = [&](std::string name) -> awaitable<void> {
        auto guard = co_await lock_.lock();
        log.push_back(name);
        kept.push_back(std::move(guard));
    };
    asio::co_spawn(ctx_, taker("a"), asio::detached);
    asio::co_spawn(ctx_, taker("b"), asio::detached);
    asio::co_spawn(ctx_, taker("c"), asio::detached);
    settle();
    EXPECT_EQ(log, std::vector<std::string>{"a"});
    kept.clear();  // a lets go
    settle();
    ASSERT_EQ(log.size(), 2u);
    kept.clear();
    settle();
    EXPECT_EQ(log.size(), 3u);
    EXPECT_FALSE(lock_.try_lock().has_value());
    kept.clear();
    EXPECT_TRUE(lock_.try_lock().has_value());
}

TEST_F(LockTasks, CancelledWaiterDoesNotSwallowTheLock) {
    auto held = lock_.try_lock();
    ASSERT_TRUE(held.has_value());
    std::atomic<int> got{0};
    auto taker = [&]() -> awaitable<void> {
        auto guard = co_await lock_.lock();
        ++got;
    };
    // The first waiter goes away while it waits; the second must still get the lock.
    TaskGuard cancelled = spawn_on(ctx_.get_executor(), taker());
    TaskGuard patient = spawn_on(ctx_.get_executor(), taker());
    settle();
    cancelled.abort();
    settle();
    held.reset();
    settle();
    EXPECT_EQ(got.load(), 1);
    EXPECT_TRUE(patient.finished());
    EXPECT_TRUE(lock_.try_lock().has_value());
}

}  // namespace
}  // namespace vesk
