// The terminal output queue and pump: see outqueue.h.
#include "outqueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "json.h"
#include "taskguard.h"
#include "text.h"
#include "wsframe.h"

namespace vesk {

namespace detail {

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
    // The receiver's wake-up while it waits in pop, and the tasks waiting for room, by id.
    std::optional<HandoffSender<bool>> receiver_wake;
    std::vector<std::pair<std::uint64_t, HandoffSender<bool>>> room_wakes;
    std::uint64_t next_waiter = 0;

    bool has_room_locked() const { return items.size() < capacity; }

    // Places an item; gives the receiver's wake-up to ring after unlocking.
    std::optional<HandoffSender<bool>> place_locked(OutputItem item) {
        items.push_back(std::move(item));
        return std::exchange(receiver_wake, std::nullopt);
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
        std::optional<HandoffSender<bool>> wake;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->senders_gone = true;
            wake = std::exchange(state->receiver_wake, std::nullopt);
        }
        if (wake) wake->send(true);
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
        std::optional<HandoffSender<bool>> wake;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->closed) co_return false;
            // Another sender may have taken the slot in between.
            if (!state->has_room_locked()) continue;
            wake = state->place_locked(std::move(item));
        }
        if (wake) wake->send(true);
        co_return true;
    }
}

// The receiver's wait for the next item.
awaitable<std::optional<OutputItem>> pop_from(std::shared_ptr<OutputQueueState> state) {
    std::optional<Executor> ex;
    for (;;) {
        std::optional<Handoff<bool>> wake;
        if (ex) wake.emplace(*ex);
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
                state->receiver_wake = wake->sender();
            }
        }
        if (item) {
            if (notify_blocked) state->room_cv.notify_all();
            ring_all(room_wakes);
            co_return item;
        }
        if (!wake) {
            // Empty at the first look: make the wake-up, then look again before waiting.
            ex.emplace(co_await asio::this_coro::executor);
            continue;
        }
        auto woken = co_await wake->wait();
        (void)woken;
    }
}

}  // namespace

// ---- OutputSender ----

bool OutputSender::offer(OutputItem item) const {
    auto& state = *token_->state;
    std::optional<HandoffSender<bool>> wake;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.closed || !state.has_room_locked()) return false;
        wake = state.place_locked(std::move(item));
    }
    if (wake) wake->send(true);
    return true;
}

bool OutputSender::push_blocking(OutputItem item) const {
    auto& state = *token_->state;
    std::optional<HandoffSender<bool>> wake;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        ++state.blocked;
        state.room_cv.wait(lock, [&state] { return state.closed || state.has_room_locked(); });
        --state.blocked;
        if (state.closed) return false;
        wake = state.place_locked(std::move(item));
    }
    if (wake) wake->send(true);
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

OutputReceiver& OutputReceiver::operator=(OutputReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

OutputReceiver::~OutputReceiver() { close(); }

void OutputReceiver::close() {
    if (!state_) return;
    std::deque<OutputItem> dropped;
    std::vector<std::pair<std::uint64_t, HandoffSender<bool>>> wakes;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closed) return;
        state_->closed = true;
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

awaitable<std::optional<OutputItem>> OutputReceiver::pop() { return pop_from(state_); }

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
    for (;;) {
        auto next = receiver.pop();
        std::optional<OutputItem> item = co_await std::move(next);
        if (!item) co_return;  // every sender gone without an end marker
        if (item->kind == OutputItem::Kind::end) break;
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
