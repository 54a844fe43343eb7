// What stands between a relay terminal and the task that sends its output: wake-up signals,
// the bounded output queues, the attached-stream record, and the relay connection as the
// senders see it (RelayLink).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "async/async.h"
#include "async/taskguard.h"
#include "terminal/terminal.h"

namespace vesk {

// Items, not bytes: one item is one delivery of a terminal's output callback.
inline constexpr std::size_t kOutputQueueBound = 2048;
// The main output's second bound, in queued bytes (a shell delivers up to 64 KiB an item).
inline constexpr std::size_t kMainOutputByteBound = 8'388'608;

// An async wake-up. wake_one wakes one waiter, or stores one permit for the next wait;
// wake_all wakes every waiter of the moment and stores nothing. A waiter registers (Wait)
// before it checks its condition again, so no wake-up falls between the check and the wait.
class Signal {
public:
    class Wait;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Registers a wait of the calling task (its executor); await `wait()` on it later.
    Wait register_wait(const Executor& ex);
    void wake_one();
    void wake_all();

private:
    friend class Wait;
    struct Entry {
        std::uint64_t id;
        HandoffSender<bool> sender;
    };
    void forget(std::uint64_t id);

    std::mutex mutex_;
    std::list<Entry> waiters_;
    std::uint64_t next_id_ = 0;
    bool permit_ = false;
};

class Signal::Wait {
public:
    Wait(Wait&&) = delete;
    Wait& operator=(Wait&&) = delete;
    ~Wait();
    // Completes once woken (at once when a permit was taken at registration).
    awaitable<void> wait();

private:
    friend class Signal;
    Wait(Signal& signal, const Executor& ex);
    Signal& signal_;
    Handoff<bool> handoff_;
    std::uint64_t id_ = 0;
    bool ready_ = false;  // a permit was taken, or the wait was woken
};

// One entry of an output queue.
struct OutputData {
    std::string bytes;
};
struct OutputEnd {};  // the terminal ended; the last item its terminal queues
using OutputItem = std::variant<OutputData, OutputEnd>;

struct MainOutputItem {
    std::uint64_t generation = 0;  // the relay state's main_generation when it was queued
    OutputItem item;
};

// The bytes an item counts against a byte bound.
inline std::size_t output_item_bytes(const OutputItem& item) {
    const auto* data = std::get_if<OutputData>(&item);
    return data ? data->bytes.size() : 0;
}
inline std::size_t output_item_bytes(const MainOutputItem& item) { return output_item_bytes(item.item); }

// A first-in-first-out queue between a terminal's callbacks (any thread, never waiting) and
// the task that sends the output.
template <class Item>
class OutputQueue {
public:
    // `byte_bound` 0: the items' bytes are not bounded.
    explicit OutputQueue(std::size_t bound = kOutputQueueBound, std::size_t byte_bound = 0)
        : bound_(bound), byte_bound_(byte_bound) {}
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    Signal data_ready;  // wake_one per queued item
    Signal room;        // wake_all after each item taken

    // 0: a wait for room never waits.
    std::size_t bound() const { return bound_; }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    std::size_t queued_bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    // Whether `bound` items, or `byte_bound` bytes when there is one, are queued.
    bool full() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size() >= bound_ || (byte_bound_ > 0 && bytes_ >= byte_bound_);
    }
    // Wakes every waiter for room, so each looks again at what it waits for.
    void wake_room_waiters() { room.wake_all(); }

    // Refuses (false, the item dropped) once `bound` items are queued.
    bool push_bounded(Item item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (items_.size() >= bound_) return false;
            bytes_ += output_item_bytes(item);
            items_.push_back(std::move(item));
        }
        data_ready.wake_one();
        return true;
    }
    // Appends with no bound check.
    void push(Item item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_ += output_item_bytes(item);
            items_.push_back(std::move(item));
        }
        data_ready.wake_one();
    }
    std::optional<Item> pop() {
        std::optional<Item> item;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (items_.empty()) return std::nullopt;
            item.emplace(std::move(items_.front()));
            items_.pop_front();
            bytes_ -= output_item_bytes(*item);
        }
        wake_room_waiters();
        return item;
    }
    // Drops every item, then wakes every waiter for room.
    void clear() {
        std::deque<Item> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped.swap(items_);
            bytes_ = 0;
        }
        wake_room_waiters();
    }

private:
    std::mutex mutex_;
    std::deque<Item> items_;
    std::size_t bytes_ = 0;
    std::size_t bound_;
    std::size_t byte_bound_;
};

bool push_bounded_output(OutputQueue<OutputItem>& queue, OutputItem item);
void push_output(OutputQueue<MainOutputItem>& queue, MainOutputItem item);
template <class Item>
std::optional<Item> pop_output(OutputQueue<Item>& queue) {
    return queue.pop();
}
// The oldest item, awaiting data_ready while the queue is empty. One consumer per queue.
template <class Item>
awaitable<Item> next_output(OutputQueue<Item>& queue) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (auto item = queue.pop()) co_return std::move(*item);
        Signal::Wait ready = queue.data_ready.register_wait(ex);
        if (auto item = queue.pop()) co_return std::move(*item);
        auto woken = ready.wait();
        co_await std::move(woken);
    }
}

// One terminal stream the phone attached. The relay state's table holds one reference, the
// pump task another; the terminal's callbacks hold weak ones.
struct RelayStream {
    RelayStream(bool pane, std::shared_ptr<TerminalSession> session, std::uint16_t stream_id)
        : kind(pane), terminal(std::move(session)), sid(stream_id) {}
    RelayStream(const RelayStream&) = delete;
    RelayStream& operator=(const RelayStream&) = delete;

    const bool kind;  // true: a tavro pane stream; false: a local shell
    const std::shared_ptr<TerminalSession> terminal;
    OutputQueue<OutputItem> output;
    std::mutex pump_mutex;
    TaskGuard pump;  // under pump_mutex; recorded once "sopened" was sent
    // Under pump_mutex. Until "sopened" has gone out, the "sexit" of a stream its output ended
    // waits here, and the open sends it right after, so the phone never sees them swapped.
    bool announced = false;
    std::optional<std::string> exit_after_announce;
    const std::uint16_t sid;
};

// Aborts the stream's pump, if one is recorded, then closes its terminal. Sends nothing.
void stop_relay_stream(RelayStream& stream);

// The relay connection as every sender sees it.
class RelayLink {
public:
    virtual ~RelayLink() = default;
    // One WebSocket text message; the error's display text on failure.
    virtual awaitable<Result<void>> send_text(std::string text) = 0;
    // Shuts the connection down at once: later sends fail, the socket closes. Any thread.
    virtual void close() = 0;
};

}  // namespace vesk
