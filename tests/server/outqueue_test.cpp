// The terminal output queue: its bound and order, senders that wait on a plain thread or as
// a task, the gate, the end marker that waits for room, the receiver's end releasing every
// sender; and the pump over a real loopback WebSocket.
#include "server/outqueue.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/taskguard.h"
#include "runtime/runtime.h"
#include "support/runtime.h"
#include "support/ws_peer.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// How long a test lets a wait that must not finish run before it says it did not.
constexpr auto kStillWaiting = 200ms;
constexpr auto kEventually = 20s;

class OutQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt_ = support::make_runtime(2);
        ASSERT_TRUE(rt_);
    }
    void TearDown() override { rt_.reset(); }

    template <class T>
    std::future<T> start(awaitable<T> task) {
        return asio::co_spawn(asio::make_strand(rt_->executor()), std::move(task), asio::use_future);
    }
    template <class T>
    T run(awaitable<T> task) {
        return start(std::move(task)).get();
    }
    std::optional<OutputItem> pop(OutputReceiver& rx) { return run(rx.pop()); }
    static std::string bytes_of(const std::optional<OutputItem>& item) {
        if (!item) return "<closed>";
        if (item->kind == OutputItem::Kind::end) return "<end>";
        return item->bytes;
    }

    std::unique_ptr<Runtime> rt_;
};

TEST_F(OutQueueTest, OfferKeepsOrderAndRefusesBeyondTheBound) {
    auto [tx, rx] = make_output_queue();
    for (std::size_t i = 0; i < kOutputQueueItems; ++i) {
        ASSERT_TRUE(tx.offer(OutputItem::chunk(std::to_string(i)))) << i;
    }
    EXPECT_FALSE(tx.offer(OutputItem::chunk("over")));
    EXPECT_EQ(rx.size(), kOutputQueueItems);
    EXPECT_EQ(bytes_of(pop(rx)), "0");
    EXPECT_TRUE(tx.offer(OutputItem::chunk("after")));
    for (std::size_t i = 1; i < kOutputQueueItems; ++i) ASSERT_EQ(bytes_of(pop(rx)), std::to_string(i));
    EXPECT_EQ(bytes_of(pop(rx)), "after");
}

TEST_F(OutQueueTest, ABlockingSenderLosesNothingThroughASmallQueue) {
    auto [tx, rx] = make_output_queue(4);
    constexpr int kChunks = 3000;
    std::thread reader_thread([tx = tx] {
        for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(tx.push_blocking(OutputItem::chunk(std::to_string(i))));
    });
    for (int i = 0; i < kChunks; ++i) {
        ASSERT_EQ(bytes_of(pop(rx)), std::to_string(i));
        EXPECT_LE(rx.size(), 4u);
    }
    reader_thread.join();
}

TEST_F(OutQueueTest, TheReceiversEndReleasesEveryWaitingSender) {
    auto [tx, rx] = make_output_queue(1);
    ASSERT_TRUE(tx.offer(OutputItem::chunk("full")));
    std::promise<bool> blocked_result;
    std::thread blocked([tx = tx, &blocked_result] {
        blocked_result.set_value(tx.push_blocking(OutputItem::chunk("waits")));
    });
    auto gate = start(make_output_gate(tx)());
    auto pushed = start(tx.push(OutputItem::chunk("task")));
    auto blocked_future = blocked_result.get_future();
    EXPECT_EQ(gate.wait_for(kStillWaiting), std::future_status::timeout);
    EXPECT_EQ(pushed.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(blocked_future.wait_for(0ms), std::future_status::timeout);

    rx.close();
    ASSERT_EQ(gate.wait_for(kEventually), std::future_status::ready);
    EXPECT_FALSE(pushed.get());
    EXPECT_FALSE(blocked_future.get());
    blocked.join();
    EXPECT_TRUE(tx.closed());
    EXPECT_FALSE(tx.offer(OutputItem::chunk("late")));
    EXPECT_FALSE(tx.push_blocking(OutputItem::chunk("late")));
    EXPECT_TRUE(run(tx.push(OutputItem::end())) == false);
}

TEST_F(OutQueueTest, ClosingTheReceiverEndsItsOwnWaitingPop) {
    auto [tx, rx] = make_output_queue();
    auto waiting = start(rx.pop());
    EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
    rx.close();
    ASSERT_EQ(waiting.wait_for(kEventually), std::future_status::ready);
    EXPECT_EQ(bytes_of(waiting.get()), "<closed>");
    EXPECT_FALSE(tx.offer(OutputItem::chunk("late")));
}

TEST_F(OutQueueTest, TheGateWaitsForRoomAndTakesNone) {
    auto [tx, rx] = make_output_queue(2);
    OutputGate gate = make_output_gate(tx);
    run(gate());  // room: at once
    ASSERT_TRUE(tx.offer(OutputItem::chunk("a")));
    ASSERT_TRUE(tx.offer(OutputItem::chunk("b")));
    auto waiting = start(gate());
    auto second = start(gate());
    EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
    EXPECT_EQ(bytes_of(pop(rx)), "a");
    ASSERT_EQ(waiting.wait_for(kEventually), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kEventually), std::future_status::ready);
    // Both woke to the one free slot, and neither took it.
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_TRUE(tx.offer(OutputItem::chunk("c")));
    EXPECT_EQ(bytes_of(pop(rx)), "b");
    EXPECT_EQ(bytes_of(pop(rx)), "c");
}

TEST_F(OutQueueTest, TheReceiverSeesTheEndOnceEverySenderIsGone) {
    auto queue = make_output_queue();
    OutputReceiver rx = std::move(queue.receiver);
    {
        OutputSender tx = std::move(queue.sender);
        OutputSubscriber subscriber = make_output_subscriber(tx, ChunkRoom::offer);
        subscriber("one");
        auto waiting = start(rx.pop());
        EXPECT_EQ(bytes_of(waiting.get()), "one");
        auto empty = start(rx.pop());
        EXPECT_EQ(empty.wait_for(kStillWaiting), std::future_status::timeout);
        subscriber("two");
        EXPECT_EQ(bytes_of(empty.get()), "two");
        subscriber("three");
    }
    EXPECT_EQ(bytes_of(pop(rx)), "three");
    EXPECT_EQ(bytes_of(pop(rx)), "<closed>");
}

// The end of a terminal that ends on a plain thread while its queue is full is kept: it comes
// after every chunk once the phone reads again, never instead of them.
TEST_F(OutQueueTest, TheEndMarkerWaitsForRoomBehindTheChunks) {
    auto [tx, rx] = make_output_queue(8);
    OutputSubscriber subscriber = make_output_subscriber(tx, ChunkRoom::wait);
    ExitCallback on_exit = make_exit_callback(tx, rt_->executor());
    std::thread shell([&] {
        for (int i = 0; i < 100; ++i) subscriber(std::to_string(i));
        on_exit();
        on_exit();  // once only
    });
    std::this_thread::sleep_for(kStillWaiting);  // the queue is full, the thread waits
    EXPECT_EQ(rx.size(), 8u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes_of(pop(rx)), std::to_string(i));
    shell.join();
    EXPECT_EQ(bytes_of(pop(rx)), "<end>");
    auto nothing_more = start(rx.pop());
    EXPECT_EQ(nothing_more.wait_for(kStillWaiting), std::future_status::timeout);
    subscriber = nullptr;
    on_exit = nullptr;
    { auto drop = std::move(tx); }
    EXPECT_EQ(bytes_of(nothing_more.get()), "<closed>");
}

TEST_F(OutQueueTest, AnAbortedPumpClosesTheQueueForItsSenders) {
    auto pair = support::ws_server_pair(rt_->executor());
    ASSERT_TRUE(pair.conn);
    auto [tx, rx] = make_output_queue(1);
    TaskGuard pump = spawn_on(rt_->executor(), ws_output_pump(std::move(rx), pair.conn, nullptr));
    ASSERT_TRUE(tx.offer(OutputItem::chunk("x")));
    auto frame = pair.peer.read_message();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "x");
    pump.abort();
    const auto until = std::chrono::steady_clock::now() + kEventually;
    while (!tx.closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(tx.closed());
    // Nothing more goes out: no exit message and no Close.
    ExitCallback on_exit = make_exit_callback(tx, rt_->executor());
    on_exit();
    EXPECT_FALSE(pair.peer.read_frame(kStillWaiting));
}

TEST(TerminalExitMessage, ReasonCutAndEscaped) {
    EXPECT_EQ(terminal_exit_message(""), R"({"t": "exit"})");
    EXPECT_EQ(terminal_exit_message("detached"), R"({"t": "exit", "reason": "detached"})");
    EXPECT_EQ(terminal_exit_message("caf\xc3\xa9 \xe2\x9c\x93 \"q\"\n"),
              R"({"t": "exit", "reason": "caf\u00e9 \u2713 \"q\"\n"})");
    std::string long_reason;
    for (int i = 0; i < 200; ++i) long_reason += i % 2 ? "a" : "\xc3\xa9";  // 200 characters
    std::string expected = R"({"t": "exit", "reason": ")";
    for (int i = 0; i < 120; ++i) expected += i % 2 ? "a" : "\\u00e9";
    EXPECT_EQ(terminal_exit_message(long_reason), expected + "\"}");
}

// ---- The pump over a real connection ----

class PumpTest : public OutQueueTest {};

TEST_F(PumpTest, EachChunkIsOneBinaryMessageThenTheExitAndClose) {
    auto pair = support::ws_server_pair(rt_->executor());
    ASSERT_TRUE(pair.conn);
    auto [tx, rx] = make_output_queue();
    const std::string big(40000, 'z');  // one message, sent as fragments
    ASSERT_TRUE(tx.offer(OutputItem::chunk("hello ")));
    ASSERT_TRUE(tx.offer(OutputItem::chunk(big)));
    ASSERT_TRUE(tx.offer(OutputItem::chunk("world")));
    ASSERT_TRUE(tx.offer(OutputItem::end()));
    ASSERT_TRUE(tx.offer(OutputItem::chunk("after the end")));
    TaskGuard pump = spawn_on(rt_->executor(), ws_output_pump(std::move(rx), pair.conn, nullptr));

    std::vector<std::string> binary;
    for (int i = 0; i < 3; ++i) {
        auto message = pair.peer.read_message();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->opcode, 2);
        binary.push_back(message->payload);
    }
    EXPECT_EQ(binary, (std::vector<std::string>{"hello ", big, "world"}));
    auto exit = pair.peer.read_message();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->opcode, 1);
    EXPECT_EQ(exit->payload, R"({"t": "exit"})");
    auto close = pair.peer.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(support::ws_close_code(*close), std::optional<std::uint16_t>(1000));
    EXPECT_TRUE(pair.conn->closed());
}

TEST_F(PumpTest, SendersGoneWithoutAnEndSendNoExit) {
    auto pair = support::ws_server_pair(rt_->executor());
    ASSERT_TRUE(pair.conn);
    auto queue = make_output_queue();
    ASSERT_TRUE(queue.sender.offer(OutputItem::chunk("last")));
    { auto drop = std::move(queue.sender); }
    TaskGuard pump = spawn_on(rt_->executor(), ws_output_pump(std::move(queue.receiver), pair.conn, nullptr));
    auto message = pair.peer.read_message();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload, "last");
    const auto until = std::chrono::steady_clock::now() + kEventually;
    while (!pump.finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(pump.finished());
    EXPECT_FALSE(pair.peer.read_frame(kStillWaiting));
    EXPECT_FALSE(pair.conn->closed());
}

TEST_F(PumpTest, AFailedSendEndsThePumpAndReleasesTheTerminal) {
    auto pair = support::ws_server_pair(rt_->executor());
    ASSERT_TRUE(pair.conn);
    auto [tx, rx] = make_output_queue(4);
    TaskGuard pump = spawn_on(rt_->executor(), ws_output_pump(std::move(rx), pair.conn, nullptr));
    pair.peer.close();  // the phone is gone: writes fail once the kernel notices
    // A shell keeps printing; once a write fails the pump ends and lets it go.
    std::thread shell([tx = tx] {
        const std::string chunk(65536, 'o');
        while (tx.push_blocking(OutputItem::chunk(chunk))) {
        }
    });
    shell.join();
    EXPECT_TRUE(tx.closed());
    const auto until = std::chrono::steady_clock::now() + kEventually;
    while (!pump.finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(pump.finished());
    EXPECT_FALSE(pair.conn->closed());  // the pump sent no Close
}

}  // namespace
}  // namespace vesk
