// The terminal output queue and pump: see outqueue.h.
#include "server/outqueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "async/taskguard.h"
#include "base/json.h"
#include "base/text.h"
#include "net/wsframe.h"

namespace vesk {

namespace detail {

// The receiver's one wake-up channel, made at its first wait and kept for its life, so that
// the wait for each chunk allocates nothing.
struct ReceiverWake {
    explicit ReceiverWake(const Executor& ex) : channel(ex, 1), life(life_of(ex)) {}
    WakeChannel channel;
    std::shared_ptr<LifeFlag> life;
};

struct OutputQueueState {
    explicit OutputQueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    const std::size_t capacity;
    mutable std::mutex mutex;
    std::deque<OutputItem> items;
    bool closed = false;        // the receiver is gone
    bool senders_gone = false;  // every sender is gone
    // Plain threads waiting in push_blocking.
    std::condition_variable room_cv;
    std::size_t blocked = 0;
    // The receiver's wake-up, once it has waited (owned by the receiver, cleared under this
    // mutex before it goes), and whether it waits now.
    ReceiverWake* receiver_wake = nullptr;
    bool receiver_waiting = false;
    // The tasks waiting for room, by id.
    std::vector<std::pair<std::uint64_t, HandoffSender<bool>>> room_wakes;
    std::uint64_t next_waiter = 0;

    bool has_room_locked() const { return items.size() < capacity; }

    // Rings the waiting receiver. Under the mutex, so its channel is still there; ringing
    // only queues the receiver's resumption, it never runs it here.
    void ring_receiver_locked() {
        if (!receiver_waiting || receiver_wake == nullptr) return;
        receiver_waiting = false;
        std::lock_guard<std::mutex> life_lock(receiver_wake->life->mutex);
        if (receiver_wake->life->alive) receiver_wake->channel.try_send(asio::error_code{}, true);
    }

    void place_locked(OutputItem item) {
        items.push_back(std::move(item));
        ring_receiver_locked();
    }

    // After room was made: every task waiting for room, to ring after unlocking; plain threads
    // are notified by the caller.
    std::vector<std::pair<std::uint64_t, HandoffSender<bool>>> take_room_wakes_locked() {
        return std::exchange(room_wakes, {});
    }

    void forget_room_wake_locked(std::uint64_t id) {
        for (auto it = room_wakes.begin(); it != room_wakes.end(); ++it) {
            if (it->first == id) {
                room_wakes.erase(it);
                return;
            }
        }
    }
};

// Shared by every copy of one OutputSender; its end is the end of all senders.
struct OutputSenderToken {
    explicit OutputSenderToken(std::shared_ptr<OutputQueueState> s) : state(std::move(s)) {}
    OutputSenderToken(const OutputSenderToken&) = delete;
    OutputSenderToken& operator=(const OutputSenderToken&) = delete;
    ~OutputSenderToken() {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->senders_gone = true;
        state->ring_receiver_locked();
    }
    std::shared_ptr<OutputQueueState> state;
};

}  // namespace detail

namespace {

using detail::OutputQueueState;

void ring_all(std::vector<std::pair<std::uint64_t, HandoffSender<bool>>>& wakes) {
    for (auto& [id, wake] : wakes) wake.send(true);
}

// Removes a room waiter's registration when its wait ends in any way (woken, cancelled).
class RoomWaitRegistration {
public:
    RoomWaitRegistration(OutputQueueState& state, std::uint64_t id) : state_(state), id_(id) {}
    ~RoomWaitRegistration() {
        std::lock_guard<std::mutex> lock(state_.mutex);
        state_.forget_room_wake_locked(id_);
    }
    RoomWaitRegistration(const RoomWaitRegistration&) = delete;
    RoomWaitRegistration& operator=(const RoomWaitRegistration&) = delete;

private:
    OutputQueueState& state_;
    std::uint64_t id_;
};

// Waits until there is room or the receiver is gone.
awaitable<void> wait_for_room_on(std::shared_ptr<OutputQueueState> state) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->closed || state->has_room_locked()) co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        Handoff<bool> wake(ex);
        std::uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->closed || state->has_room_locked()) co_return;
            id = state->next_waiter++;
            state->room_wakes.emplace_back(id, wake.sender());
        }
        RoomWaitRegistration registration(*state, id);
        auto woken = co_await wake.wait();
        (void)woken;
    }
}

// Waits for room, then places the item; false once the receiver is gone.
awaitable<bool> push_when_room(std::shared_ptr<OutputQueueState> state, OutputItem item) {
    for (;;) {
        auto room = wait_for_room_on(state);
        co_await std::move(room);
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->closed) co_return false;
        // Another sender may have taken the slot in between.
        if (!state->has_room_locked()) continue;
        state->place_locked(std::move(item));
        co_return true;
    }
}

// The receiver's wait for the next item.
awaitable<std::optional<OutputItem>> pop_from(std::shared_ptr<OutputQueueState> state,
                                              std::unique_ptr<detail::ReceiverWake>& wake) {
    for (;;) {
        std::optional<OutputItem> item;
        std::vector<std::pair<std::uint64_t, HandoffSender<bool>>> room_wakes;
        bool notify_blocked = false;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!state->items.empty()) {
                item.emplace(std::move(state->items.front()));
                state->items.pop_front();
                room_wakes = state->take_room_wakes_locked();
                notify_blocked = state->blocked > 0;
            } else if (state->senders_gone || state->closed) {
                co_return std::nullopt;
            } else if (wake) {
                state->receiver_waiting = true;
            }
        }
        if (item) {
            if (notify_blocked) state->room_cv.notify_all();
            ring_all(room_wakes);
            co_return item;
        }
        if (!wake) {
            // The first wait: make the wake-up, then look again before waiting.
            auto ex = co_await asio::this_coro::executor;
            wake = std::make_unique<detail::ReceiverWake>(ex);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->receiver_wake = wake.get();
            continue;
        }
        // A ring that came after an earlier look found items is still buffered; the look
        // above then simply runs once more.
        auto woken = co_await wake->channel.async_receive(use_awaitable);
        (void)woken;
    }
}

}  // namespace

// ---- OutputSender ----

bool OutputSender::offer(OutputItem item) const {
    auto& state = *token_->state;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.closed || !state.has_room_locked()) return false;
    state.place_locked(std::move(item));
    return true;
}

bool OutputSender::push_blocking(OutputItem item) const {
    auto& state = *token_->state;
    std::unique_lock<std::mutex> lock(state.mutex);
    ++state.blocked;
    state.room_cv.wait(lock, [&state] { return state.closed || state.has_room_locked(); });
    --state.blocked;
    if (state.closed) return false;
    state.place_locked(std::move(item));
    return true;
}

awaitable<bool> OutputSender::push(OutputItem item) const {
    return push_when_room(token_->state, std::move(item));
}

awaitable<void> OutputSender::wait_for_room() const { return wait_for_room_on(token_->state); }

bool OutputSender::closed() const {
    std::lock_guard<std::mutex> lock(token_->state->mutex);
    return token_->state->closed;
}

// ---- OutputReceiver ----

OutputReceiver::OutputReceiver(std::shared_ptr<detail::OutputQueueState> state) : state_(std::move(state)) {}

OutputReceiver::OutputReceiver(OutputReceiver&& other) noexcept = default;

OutputReceiver& OutputReceiver::operator=(OutputReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
        wake_ = std::move(other.wake_);
    }
    return *this;
}

OutputReceiver::~OutputReceiver() { close(); }  // the wake-up goes after it is unhooked

void OutputReceiver::close() {
    if (!state_) return;
    std::deque<OutputItem> dropped;
    std::vector<std::pair<std::uint64_t, HandoffSender<bool>>> wakes;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const bool was_closed = std::exchange(state_->closed, true);
        // A pop that still waits wakes to the closed queue; nothing rings the wake-up later.
        state_->ring_receiver_locked();
        state_->receiver_wake = nullptr;
        if (was_closed) return;
        dropped.swap(state_->items);
        wakes = state_->take_room_wakes_locked();
    }
    state_->room_cv.notify_all();
    ring_all(wakes);
}

std::size_t OutputReceiver::size() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->items.size();
}

awaitable<std::optional<OutputItem>> OutputReceiver::pop() { return pop_from(state_, wake_); }

OutputQueuePair make_output_queue(std::size_t capacity) {
    auto state = std::make_shared<OutputQueueState>(capacity);
    return {OutputSender(std::make_shared<detail::OutputSenderToken>(state)), OutputReceiver(state)};
}

// ---- The callables ----

OutputSubscriber make_output_subscriber(OutputSender sender, ChunkRoom room) {
    if (room == ChunkRoom::wait) {
        return [sender = std::move(sender)](OutputChunk chunk) {
            (void)sender.push_blocking(OutputItem::chunk(std::move(chunk)));
        };
    }
    return [sender = std::move(sender)](OutputChunk chunk) {
        (void)sender.offer(OutputItem::chunk(std::move(chunk)));
    };
}

namespace {

// A free function, so the coroutine holds its own copy of the sender whatever becomes of the
// gate that made it.
awaitable<void> gate_wait(OutputSender sender) {
    auto room = sender.wait_for_room();
    co_await std::move(room);
}

}  // namespace

OutputGate make_output_gate(OutputSender sender) {
    return [sender = std::move(sender)]() { return gate_wait(sender); };
}

ExitCallback make_exit_callback(OutputSender sender, Executor runtime) {
    struct Once {
        std::mutex mutex;
        std::optional<OutputSender> sender;
    };
    auto once = std::make_shared<Once>();
    once->sender.emplace(std::move(sender));
    auto life = detail::life_of(runtime);
    return [once, life, runtime = std::move(runtime)]() {
        std::optional<OutputSender> taken;
        {
            std::lock_guard<std::mutex> lock(once->mutex);
            taken = std::exchange(once->sender, std::nullopt);
        }
        if (!taken) return;
        // A context that is shutting down takes nothing new; the marker then goes with the
        // sender, as the queue will too. Posted, not started here: a task started on a
        // runtime thread may run at once, and this may be called with locks held.
        std::lock_guard<std::mutex> lock(life->mutex);
        if (!life->alive) return;
        asio::post(runtime, [runtime, sender = std::move(*taken)]() mutable {
            spawn_detached(runtime, ws_bounded_forward_task(std::move(sender), OutputItem::end()));
        });
    };
}

awaitable<void> ws_bounded_forward_task(OutputSender sender, OutputItem item) {
    auto placed = sender.push(std::move(item));
    const bool ok = co_await std::move(placed);
    (void)ok;
}

// ---- The pump ----

std::string terminal_exit_message(std::string_view reason) {
    Json message = Json::object();
    message["t"] = "exit";
    if (!reason.empty()) {
        message["reason"] = json_string(reason.substr(0, utf8_prefix_bytes(reason, kExitReasonMaxChars)));
    }
    return json_dumps(message, kJsonPythonDefault);
}

awaitable<void> ws_output_pump(OutputReceiver receiver, WsConnectionPtr conn,
                               std::shared_ptr<PaneStream> pane) {
    // Chunks taken in a row without finding the queue empty: two or more mean output streams.
    std::size_t streak = 0;
    for (;;) {
        if (receiver.size() == 0) {
            if (streak >= kPumpStreamingStreak) {
                // Streaming output runs dry between two reads of the terminal: give it a
                // moment to gather, so the socket takes many chunks per write and the pump
                // wakes a thousand times a second instead of once per read.
                auto pause = sleep_for(real_clock(), kPumpStreamingPause);
                co_await std::move(pause);
            }
            streak = 0;
        }
        auto next = receiver.pop();
        std::optional<OutputItem> item = co_await std::move(next);
        if (!item) co_return;  // every sender gone without an end marker
        if (item->kind == OutputItem::Kind::end) break;
        ++streak;
        auto send = ws_send_message(conn, std::move(item->bytes), kWsOpBinary);
        WsSendResult sent = co_await std::move(send);
        if (!sent.ok()) co_return;
    }
    const std::string reason = pane ? pane_stream_reason(*pane) : std::string();
    auto exit_send = ws_send_message(conn, terminal_exit_message(reason), kWsOpText);
    WsSendResult sent = co_await std::move(exit_send);
    (void)sent;
    auto close = ws_send_close(conn, kWsCloseNormal);
    co_await std::move(close);
}

}  // namespace vesk
