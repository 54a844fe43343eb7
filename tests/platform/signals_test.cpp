#include "platform/signals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "runtime/runtime.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

class CtrlCTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = Runtime::build(RuntimeOptions{2});
        ASSERT_TRUE(built.ok());
        rt_ = built.release_value();
    }
    // Starts `count` waiters and returns once all of them are registered.
    std::vector<TaskGuard> start_waiters(int count, std::atomic<int>& woken) {
        std::vector<TaskGuard> guards;
        for (int i = 0; i < count; ++i) {
            guards.push_back(spawn([](std::atomic<int>& woken) -> awaitable<void> {
                co_await wait_for_ctrl_c();
                ++woken;
            }(woken)));
        }
        EXPECT_TRUE(eventually([&] { return ctrl_c_waiters() == static_cast<std::size_t>(count); }));
        return guards;
    }
    std::unique_ptr<Runtime> rt_;
};

TEST_F(CtrlCTest, InterruptAndTerminateEachWakeEveryWaiter) {
    for (int sig : {SIGINT, SIGTERM}) {
        std::atomic<int> woken{0};
        auto guards = start_waiters(3, woken);
        ASSERT_EQ(::kill(::getpid(), sig), 0);
        EXPECT_TRUE(eventually([&] { return woken.load() == 3; })) << "signal " << sig;
        EXPECT_EQ(ctrl_c_waiters(), 0u);
    }
}

TEST_F(CtrlCTest, OnlyInterruptsAfterTheWaitBeganCount) {
    std::atomic<int> woken{0};
    {
        auto first = start_waiters(1, woken);  // installs the handler
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
    }
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // nobody waits: swallowed, the process lives on
    std::this_thread::sleep_for(50ms);
    auto second = start_waiters(1, woken);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(woken.load(), 1);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(eventually([&] { return woken.load() == 2; }));
}

TEST_F(CtrlCTest, AbortedWaiterLeaves) {
    std::atomic<int> woken{0};
    auto guards = start_waiters(2, woken);
    guards[0].abort();
    EXPECT_TRUE(eventually([] { return ctrl_c_waiters() == 1; }));
    guards.clear();
    EXPECT_TRUE(eventually([] { return ctrl_c_waiters() == 0; }));
}

TEST(BrokenPipe, WriteToAGonePipeFailsInsteadOfEndingTheProcess) {
    ignore_broken_pipe_signal();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

}  // namespace
}  // namespace vesk::platform
