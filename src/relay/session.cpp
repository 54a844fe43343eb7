#include "relay/session.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "async/clock.h"
#include "net/crypto.h"
#include "relay/link.h"
#include "relay/mainout.h"
#include "relay/relaymsg.h"
#include "relay/sealsend.h"
#include "runtime/runtime.h"
#include "state/devices.h"
#include "state/tokens.h"

namespace vesk {

namespace {

// The messages the connection's reader has read ahead of the loop. The reader waits for room
// beyond kIncomingMessagesBound; the loop waits for an item with a deadline. Either side may go
// away: the reader's end closes the queue, the loop's end drops it.
class IncomingQueue {
public:
    struct Closed {};
    struct Tick {};
    using Next = std::variant<WsRecvResult, Closed, Tick>;

    // Reader side: false once the loop has gone.
    awaitable<bool> push(WsRecvResult result) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            if (auto pushed = try_push(result)) co_return *pushed;
            Signal::Wait wait = room_.register_wait(ex);
            if (auto pushed = try_push(result)) co_return *pushed;
            auto woken = wait.wait();
            co_await std::move(woken);
        }
    }

    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.wake_one();
    }

    void drop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped_ = true;
            items_.clear();
        }
        room_.wake_all();
    }

    // Loop side: the next item, the closed queue, or a tick when `deadline` comes first.
    awaitable<Next> next(const Clock& clock, SteadyTime deadline) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            if (auto got = try_take()) co_return std::move(*got);
            Signal::Wait wait = ready_.register_wait(ex);
            if (auto got = try_take()) co_return std::move(*got);
            auto woken = with_deadline(clock, deadline, wait.wait());
            const bool in_time = co_await std::move(woken);
            if (!in_time) co_return Tick{};
        }
    }

private:
    std::optional<bool> try_push(WsRecvResult& result) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (dropped_) return false;
            if (items_.size() >= kIncomingMessagesBound) return std::nullopt;
            items_.push_back(std::move(result));
        }
        ready_.wake_one();
        return true;
    }

    std::optional<Next> try_take() {
        std::optional<Next> got;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!items_.empty()) {
                got.emplace(std::move(items_.front()));
                items_.pop_front();
            } else if (closed_) {
                return Next(Closed{});
            } else {
                return std::nullopt;
            }
        }
        room_.wake_all();
        return got;
    }

    std::mutex mutex_;
    std::deque<WsRecvResult> items_;
    bool closed_ = false;
    bool dropped_ = false;
    Signal ready_;
    Signal room_;
};

awaitable<void> read_relay_messages(WsConnectionPtr conn, std::shared_ptr<IncomingQueue> queue) {
    auto task = ws_client_reader_task(conn, kRelayMaxMessageBytes,
                                      [queue](WsRecvResult result) -> awaitable<bool> {
                                          // The peer's Close: the queue closes as the reader stops.
                                          if (std::holds_alternative<WsEnd>(result)) co_return false;
                                          auto pushed = queue->push(std::move(result));
                                          const bool taken = co_await std::move(pushed);
                                          co_return taken;
                                      });
    co_await std::move(task);
    queue->close();
}

std::string closed_by_relay_line(const RelayBridgeContext& ctx, const WsConnection& conn) {
    std::string line = "relay " + ctx.pair_id + ": connection closed by the relay (code ";
    if (auto code = conn.peer_close_code()) {
        line += std::to_string(*code);
        if (auto words = relay_close_description(*code); !words.empty()) {
            line += ": ";
            line += words;
        }
    } else {
        line += "none";
    }
    return line + ")";
}

// The phone went away: its terminals close, its long polls stop, its channels go.
void reset_phone(RelayBridgeContext& ctx) {
    ctx.log("relay: phone went offline");
    reset_phone_state(ctx);
}

// The payload of a hello, confirm or frame: "message has no payload" or the base64 error.
Result<std::string> payload_of(const RelayMessage& message) {
    if (!message.d) return fail("message has no payload");
    return py_b64decode(*message.d);
}

awaitable<std::optional<std::string>> dispatch_all(RelayBridgeContext& ctx, const PlaintextHandler& dispatch,
                                                   std::vector<std::string> plaintexts) {
    for (auto& plaintext : plaintexts) {
        auto handled = dispatch(ctx, std::move(plaintext));
        auto outcome = co_await std::move(handled);
        if (outcome) co_return outcome;
    }
    co_return std::nullopt;
}

// A hello from the phone: a new pending channel, answered with this host's hello. An error
// text ends the session.
awaitable<std::optional<std::string>> on_hello(RelayBridgeContext& ctx, const RelayMessage& message) {
    if (ctx.root_key.size() != kRootKeyBytes) co_return std::string("channel root must be 32 bytes");
    SealedChannel channel = make_sealed_channel(ctx.root_key, ChannelRole::host, channel_clock(),
                                                random_bytes(kHelloBytes));
    auto keyed = [&]() -> Result<void> {
        const std::string peer = TRY(payload_of(message));
        return derive_direction_keys(channel, peer);
    }();
    if (!keyed) {
        ctx.log("relay: bad hello (" + keyed.error().text() + ")");
        co_return std::nullopt;
    }
    std::string answer = relay_message_json("hello", channel.own_hello);
    {
        auto lock = lock_relay_state(ctx);
        auto& pending = ctx.state.pending_channels;
        pending.push_back(std::move(channel));
        if (pending.size() > kMaxPendingChannels) {
            pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(kMaxPendingChannels));
        }
    }
    auto sent = send_relay_text(ctx, std::move(answer));
    co_await std::move(sent);
    co_return std::nullopt;
}

awaitable<std::optional<std::string>> on_confirm(RelayBridgeContext& ctx, const RelayMessage& message,
                                                 const PlaintextHandler& dispatch) {
    {
        auto lock = lock_relay_state(ctx);
        if (ctx.state.pending_channels.empty()) co_return std::nullopt;
    }
    auto frame = payload_of(message);
    if (!frame) co_return frame.error().text();
    std::optional<SealedChannel> accepted;
    {
        auto lock = lock_relay_state(ctx);
        auto& pending = ctx.state.pending_channels;
        accepted = take_pending_channel(accept_confirmation(pending, *frame), pending);
        clear_pending_channels(pending);
    }
    if (!accepted) {
        ctx.log("relay: confirmation rejected (frame failed authentication)");
        co_return std::nullopt;
    }
    close_all_terminals(ctx);
    {
        auto gate = ctx.state.send_gate.lock();
        AsyncLock::Guard held = co_await std::move(gate);
        std::vector<TaskGuard> polls;
        std::optional<SealedChannel> previous;
        Result<std::string> sealed = fail("confirm before handshake");
        std::shared_ptr<RelayLink> link;
        {
            auto lock = lock_relay_state(ctx);
            polls.swap(ctx.state.longpoll_tasks);
            previous.swap(ctx.state.channel);
            ctx.state.channel = std::move(accepted);
            sealed = seal_confirmation(*ctx.state.channel);
            link = ctx.state.link;
        }
        for (auto& poll : polls) poll.abort();
        if (!sealed) co_return sealed.error().text();
        if (link) {
            auto sent = send_with_deadline(std::move(link), relay_message_json("confirm", *sealed), ctx);
            co_await std::move(sent);
        }
    }
    ctx.log("relay: phone confirmed, tunnel established");
    {
        auto lock = lock_relay_state(ctx);
        ctx.state.last_seen_saved_at = kNever;
    }
    auto saved = save_phone_last_seen(ctx);
    co_await std::move(saved);
    std::vector<std::string> released;
    {
        auto lock = lock_relay_state(ctx);
        if (ctx.state.channel) released = deliver_in_order(*ctx.state.channel);
    }
    auto dispatched = dispatch_all(ctx, dispatch, std::move(released));
    std::optional<std::string> ended = co_await std::move(dispatched);
    co_return ended;
}

awaitable<std::optional<std::string>> on_frame(RelayBridgeContext& ctx, const RelayMessage& message,
                                               const PlaintextHandler& dispatch) {
    enum class Road { open, offer, ignore } road = Road::ignore;
    {
        auto lock = lock_relay_state(ctx);
        if (ctx.state.channel) {
            road = ctx.state.channel->confirmed ? Road::open : Road::ignore;
        } else if (!ctx.state.pending_channels.empty()) {
            road = Road::offer;
        }
    }
    if (road == Road::ignore) co_return std::nullopt;
    auto frame = payload_of(message);
    if (road == Road::offer) {
        if (!frame) co_return frame.error().text();
        open_pending_frame(ctx, *frame);
        co_return std::nullopt;
    }
    // No usable "d" is dropped like a frame that does not open (the channel may be gone meanwhile).
    auto opened = [&]() -> Result<std::vector<std::string>> {
        if (!frame) return frame.release_error();
        auto lock = lock_relay_state(ctx);
        if (!ctx.state.channel) return std::vector<std::string>();
        return open_frame(*ctx.state.channel, *frame);
    }();
    if (!opened) {
        const std::string text = opened.error().text();
        if (text.find("truncated") != std::string::npos) co_return "relay lost a frame (" + text + ")";
        ctx.log("relay: dropped frame (" + text + ")");
        co_return std::nullopt;
    }
    auto dispatched = dispatch_all(ctx, dispatch, opened.release_value());
    std::optional<std::string> ended = co_await std::move(dispatched);
    co_return ended;
}

// Whether a channel has held frames for longer than kGapSeconds on its own clock.
bool lost_a_frame(RelayBridgeContext& ctx) {
    auto held_too_long = [](const SealedChannel& channel) {
        return channel.gap_started && channel.now() - *channel.gap_started > kGapSeconds;
    };
    auto lock = lock_relay_state(ctx);
    if (ctx.state.channel && held_too_long(*ctx.state.channel)) return true;
    for (const SealedChannel& channel : ctx.state.pending_channels) {
        if (held_too_long(channel)) return true;
    }
    return false;
}

}  // namespace

double channel_clock_seconds() {
    static const auto start = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) return 0.0;
    return std::chrono::duration<double>(elapsed).count();
}

ChannelClock channel_clock() {
    static const ChannelClock clock = std::make_shared<const std::function<double()>>(channel_clock_seconds);
    return clock;
}

std::optional<SealedChannel> take_pending_channel(std::optional<std::size_t> index,
                                                  std::vector<SealedChannel>& pending) {
    if (!index || *index >= pending.size()) return std::nullopt;
    SealedChannel taken = std::move(pending[*index]);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*index));
    return taken;
}

void clear_pending_channels(std::vector<SealedChannel>& pending) { pending.clear(); }

namespace {

// One save of the phone's last_seen on the blocking pool; a failure is logged while the bridge
// is still there.
awaitable<void> write_phone_last_seen(std::weak_ptr<RelayBridgeContext> bridge,
                                      std::shared_ptr<SharedStateStore> store, std::string device_id) {
    auto op = spawn_blocking([store = std::move(store), id = std::move(device_id)]() -> Result<void> {
        Json device = Json::object();
        device["id"] = id;
        std::lock_guard<std::mutex> lock(store->mutex);
        return record_device_seen(store->store, device);
    });
    auto saved = co_await std::move(op);
    std::string failure;
    if (!saved) {
        failure = saved.error().text();
    } else if (!*saved) {
        failure = saved->error().text();
    }
    if (failure.empty()) co_return;
    if (auto ctx = bridge.lock()) ctx->log("relay: could not save when the phone was last seen (" + failure + ")");
}

}  // namespace

awaitable<void> save_phone_last_seen(RelayBridgeContext& ctx) {
    if (!ctx.state_store) co_return;
    {
        const double now = ctx.clock.now();
        auto lock = lock_relay_state(ctx);
        const bool confirmed = ctx.state.channel && ctx.state.channel->confirmed;
        if (!confirmed || now - ctx.state.last_seen_saved_at < kLastSeenSaveInterval) co_return;
        ctx.state.last_seen_saved_at = now;
    }
    // Not awaited: the bridges of a process take turns at state.json, and on a busy disk one
    // turn takes seconds; the phone's frames must not wait for them.
    auto ex_op = relay_runtime_executor();
    Executor ex = co_await std::move(ex_op);
    spawn_detached(ex, write_phone_last_seen(ctx.weak_from_this(), ctx.state_store, ctx.device_id));
}

awaitable<std::optional<std::string>> relay_session_loop(RelayBridgeContext& ctx, WsConnectionPtr conn,
                                                         PlaintextHandler dispatch) {
    // Aborted last as the loop ends, after the reader and its queue.
    TaskGuard sender;
    if (auto shared = ctx.weak_from_this().lock()) sender = spawn_on(conn->executor(), session_sender_task(shared));
    auto queue = std::make_shared<IncomingQueue>();
    TaskGuard reader = spawn_on(conn->executor(), read_relay_messages(conn, queue));
    // However the loop ends (its task aborted included): the reader stops, then the queue goes.
    struct Ending {
        TaskGuard& reader;
        std::shared_ptr<IncomingQueue> queue;
        ~Ending() {
            reader.abort();
            queue->drop();
        }
    } ending{reader, queue};

    const Clock& clock = *ctx.clock.clock;
    double last_relay_message_at = ctx.clock.now();
    bool ping_outstanding = false;
    for (;;) {
        auto saving = save_phone_last_seen(ctx);
        co_await std::move(saving);
        auto waiting = queue->next(clock, clock.now() + kRelayTick);
        IncomingQueue::Next next = co_await std::move(waiting);
        const double now = ctx.clock.now();
        if (std::holds_alternative<IncomingQueue::Tick>(next)) {
            if (lost_a_frame(ctx)) co_return std::string("relay lost a frame; the stream cannot be made whole");
            if (now - last_relay_message_at < kRelayKeepAliveIdle) continue;
            if (ping_outstanding) co_return std::string("relay stopped answering keep-alives");
            ping_outstanding = true;
            last_relay_message_at = now;
            auto ping = send_relay_text(ctx, std::string(kRelayPingText));
            co_await std::move(ping);
            continue;
        }
        last_relay_message_at = now;
        ping_outstanding = false;
        if (std::holds_alternative<IncomingQueue::Closed>(next)) {
            ctx.log(closed_by_relay_line(ctx, *conn));
            co_return std::nullopt;
        }
        WsRecvResult& received = std::get<WsRecvResult>(next);
        if (auto* error = std::get_if<WsError>(&received)) co_return fmt_ws_error(*error);
        const RelayMessage message = read_relay_message(std::get<WsMessage>(received).payload);
        std::optional<std::string> ended;
        switch (message.kind) {
            case RelayMessage::Kind::ignored:
                break;
            case RelayMessage::Kind::type_error:
                co_return message.text;
            case RelayMessage::Kind::peer:
                if (!message.online) reset_phone(ctx);
                break;
            case RelayMessage::Kind::error:
                ctx.log("relay error: " + message.text);
                co_return std::nullopt;
            case RelayMessage::Kind::hello: {
                auto op = on_hello(ctx, message);
                ended = co_await std::move(op);
                break;
            }
            case RelayMessage::Kind::confirm: {
                auto op = on_confirm(ctx, message, dispatch);
                ended = co_await std::move(op);
                break;
            }
            case RelayMessage::Kind::frame: {
                auto op = on_frame(ctx, message, dispatch);
                ended = co_await std::move(op);
                break;
            }
        }
        if (ended) co_return ended;
    }
}

}  // namespace vesk
