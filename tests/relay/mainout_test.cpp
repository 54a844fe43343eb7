// The main terminal's output without a phone: the session sender's pacing and its hold for
// "opened" on a virtual clock, and the terminal's wait for room in the main output, in items
// and in bytes, which ends on room, clear and close.
#include "relay/mainout.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/clock.h"
#include "support/proc.h"
#include "support/runtime.h"

namespace vesk {
namespace {

class MainOutputTest : public support::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        ctx_ = std::make_shared<RelayBridgeContext>();
        ctx_->clock = RelayClock::starting_now(clock_);
    }
    void TearDown() override {
        sender_.abort();
        ctx_.reset();
        RuntimeTest::TearDown();
    }
    void push(std::uint64_t generation, std::string bytes) {
        push_output(ctx_->state.main_output, MainOutputItem{generation, OutputData{std::move(bytes)}});
    }
    double last_flush() {
        auto lock = lock_relay_state(*ctx_);
        return ctx_->state.last_flush_at;
    }
    void set_generations(std::uint64_t main, std::uint64_t opened) {
        auto lock = lock_relay_state(*ctx_);
        ctx_->state.main_generation = main;
        ctx_->state.opened_generation = opened;
    }
    // Advances the clock once the sender sleeps on it.
    void advance(std::chrono::nanoseconds step) {
        ASSERT_TRUE(support::eventually([&] { return clock_.sleepers() > 0; }));
        clock_.advance(step);
    }
    bool flushed_at(double t) {
        return support::eventually([&] { return std::abs(last_flush() - t) < 1e-9; });
    }

    VirtualClock clock_;
    std::shared_ptr<RelayBridgeContext> ctx_;
    TaskGuard sender_;
};

using std::chrono::milliseconds;

TEST_F(MainOutputTest, PacingAndTheHoldForOpened) {
    set_generations(1, 1);
    sender_ = spawn(session_sender_task(ctx_));
    push(1, "a");  // the first flush waits 5 ms
    advance(milliseconds(5));
    ASSERT_TRUE(flushed_at(0.005));
    push(1, "b");  // the next one 0.15 s after it
    advance(milliseconds(149));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_NEAR(last_flush(), 0.005, 1e-9);
    clock_.advance(milliseconds(1));
    ASSERT_TRUE(flushed_at(0.155));
    // Input from the phone ends a waiting flush at once.
    clock_.advance(milliseconds(10));
    push(1, "c");
    ASSERT_TRUE(support::eventually([&] { return clock_.sleepers() > 0; }));
    mark_relay_user_input(*ctx_);
    ASSERT_TRUE(flushed_at(0.165));

    // A new terminal whose "opened" is not sent: its output waits 2 s, once.
    set_generations(2, 1);
    push(2, "d");
    advance(milliseconds(5));  // typing: the short wait
    for (int i = 0; i < 399; ++i) advance(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_NEAR(last_flush(), 0.165, 1e-9);
    advance(milliseconds(5));
    ASSERT_TRUE(flushed_at(2.170));
    push(2, "e");
    advance(milliseconds(150));
    ASSERT_TRUE(flushed_at(2.320));
    // Output of another generation is dropped: nothing is flushed for it.
    push(1, "old");
    push(2, "f");
    advance(milliseconds(150));
    ASSERT_TRUE(flushed_at(2.470));
    EXPECT_EQ(ctx_->state.main_output.size(), 0u);
}

// A terminal that does nothing.
class QuietTerminal final : public TerminalSession {
public:
    Result<void> start(OutputSubscriber, ExitCallback) override { return ok(); }
    void write(std::string_view) override {}
    void resize(std::int64_t, std::int64_t) override {}
    void close() override {}
    void scroll(bool, std::int64_t, std::int64_t) override {}
    void set_second_subscriber(OutputGate) override {}
    TerminalSize terminal_size() const override { return {}; }
};

// The room gate awaited on the runtime, as a terminal does before it reads more.
class GateWait {
public:
    explicit GateWait(OutputGate gate)
        : guard_(spawn([](OutputGate gate, std::atomic<bool>* done) -> awaitable<void> {
              auto wait = gate();
              co_await std::move(wait);
              *done = true;
          }(std::move(gate), &done_))) {}
    bool done() const { return done_; }

private:
    std::atomic<bool> done_{false};
    TaskGuard guard_;
};

TEST_F(MainOutputTest, TheGateWaitsForRoomInItemsAndBytes) {
    {
        auto lock = lock_relay_state(*ctx_);
        ctx_->state.main_terminal = MainTerminal{7, false, std::make_shared<QuietTerminal>()};
    }
    MainTerminalHooks hooks = main_terminal_hooks(ctx_, 7, 0, rt_->executor());
    auto& queue = ctx_->state.main_output;
    for (std::size_t i = 0; i < kOutputQueueBound; ++i) hooks.output("x");
    {
        GateWait gate(hooks.room);  // full in items: waits
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_FALSE(gate.done());
        (void)queue.pop();
        EXPECT_TRUE(support::eventually([&] { return gate.done(); }));
    }
    EXPECT_EQ(queue.size(), kOutputQueueBound - 1);
    clear_main_output(*ctx_);
    for (int i = 0; i < 128; ++i) hooks.output(std::string(65536, 'z'));
    EXPECT_EQ(queue.queued_bytes(), kMainOutputByteBound);
    {
        GateWait gate(hooks.room);  // full in bytes: waits until cleared
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_FALSE(gate.done());
        clear_main_output(*ctx_);
        EXPECT_TRUE(support::eventually([&] { return gate.done(); }));
    }
    for (int i = 0; i < 128; ++i) hooks.output(std::string(65536, 'z'));

    // A close ends the wait at once, and a closed terminal's chunk is dropped.
    {
        GateWait gate(hooks.room);
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_FALSE(gate.done());
        close_main_terminal(*ctx_);
        EXPECT_TRUE(support::eventually([&] { return gate.done(); }));
    }
    hooks.output("y");
    EXPECT_EQ(queue.size(), 128u);
}

}  // namespace
}  // namespace vesk
