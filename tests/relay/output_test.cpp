// Signals and output queues: a stored permit for wake_one, nothing stored for wake_all, the
// bound in items, and waits that outlive nothing.
#include "relay/output.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/proc.h"
#include "support/runtime.h"

namespace vesk {
namespace {

class SignalTest : public support::RuntimeTest {};

// A task waiting once on the signal; `done` is set when it was woken.
TaskGuard wait_once(Signal& signal, std::atomic<int>& done) {
    return spawn([](Signal* s, std::atomic<int>* d) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Signal::Wait wait = s->register_wait(ex);
        auto op = wait.wait();
        co_await std::move(op);
        ++*d;
    }(&signal, &done));
}

TEST_F(SignalTest, WakeOneLeavesAPermitWakeAllDoesNot) {
    Signal signal;
    std::atomic<int> done{0};
    signal.wake_all();  // nobody waits: nothing is kept
    auto first = wait_once(signal, done);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done, 0);
    signal.wake_one();
    EXPECT_TRUE(support::eventually([&] { return done == 1; }));
    signal.wake_one();  // a permit for the next wait
    auto second = wait_once(signal, done);
    EXPECT_TRUE(support::eventually([&] { return done == 2; }));
}

TEST_F(SignalTest, WakeAllWakesEveryWaiterAndAnAbortedWaiterLeavesNothing) {
    Signal signal;
    std::atomic<int> done{0};
    std::vector<TaskGuard> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(wait_once(signal, done));
    auto aborted = wait_once(signal, done);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    aborted.abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    signal.wake_all();
    EXPECT_TRUE(support::eventually([&] { return done == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done, 3);
    // The aborted waiter took no wake_one with it.
    auto late = wait_once(signal, done);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    signal.wake_one();
    EXPECT_TRUE(support::eventually([&] { return done == 4; }));
}

TEST(OutputQueue, BoundCountsItems) {
    OutputQueue<OutputItem> queue(2);
    EXPECT_TRUE(push_bounded_output(queue, OutputData{std::string(100000, 'x')}));
    EXPECT_TRUE(push_bounded_output(queue, OutputEnd{}));
    EXPECT_FALSE(push_bounded_output(queue, OutputData{"y"}));
    auto first = pop_output(queue);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<OutputData>(*first).bytes.size(), 100000u);
    EXPECT_TRUE(push_bounded_output(queue, OutputData{"z"}));
    EXPECT_TRUE(std::holds_alternative<OutputEnd>(*pop_output(queue)));
    EXPECT_EQ(std::get<OutputData>(*pop_output(queue)).bytes, "z");
    EXPECT_FALSE(pop_output(queue));

    OutputQueue<MainOutputItem> main(1);
    push_output(main, MainOutputItem{1, OutputData{"a"}});
    push_output(main, MainOutputItem{1, OutputData{"b"}});  // the main queue never refuses
    EXPECT_EQ(main.size(), 2u);
    main.clear();
    EXPECT_EQ(main.size(), 0u);
}

}  // namespace
}  // namespace vesk
