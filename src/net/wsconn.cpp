#include "net/wsconn.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "async/clock.h"
#include "async/taskguard.h"
#include "state/tokens.h"

namespace vesk {

namespace {

// Commands waiting together are joined into one write up to this many bytes; a single larger
// command is written alone. Bounds the writer's batch buffer too.
constexpr std::size_t kWsWriteBatchBytes = 256 * 1024;
// A batch buffer larger than this is given back while the writer is idle, so quiet
// connections hold no large buffer.
constexpr std::size_t kWsIdleBatchBytes = 64 * 1024;
// How long a dropped connection's writer goes on writing what was queued before the drop.
constexpr auto kWsDropDrainLimit = std::chrono::seconds(5);

constexpr std::int32_t kNoCloseCode = -1;

Error connection_aborted() { return Error("connection aborted"); }

Error closed_mid_frame() { return Error("connection closed mid-frame", ErrorKind::UnexpectedEof); }

// Offers a token to a one-slot wake channel from any thread; dropped once the channel's
// context is shutting down, and when a token is already waiting.
void offer_token(detail::WakeChannel& channel, detail::LifeFlag& life) {
    std::lock_guard<std::mutex> lock(life.mutex);
    if (!life.alive) return;
    channel.try_send(asio::error_code{}, true);
}

// The queue between the senders and the writer task.
struct WriterQueue {
    explicit WriterQueue(const Executor& ex) : wake(ex, 1), life(detail::life_of(ex)) {}

    enum class Pushed { queued, full, aborted };

    std::mutex mutex;
    std::deque<WsWriterCommand> commands;
    std::size_t unwritten = 0;  // bytes queued or being written
    bool stop = false;          // the connection was dropped
    bool writer_done = false;   // the writer has stopped; nothing is taken any more
    detail::WakeChannel wake;   // holds a token when the writer has something new to look at
    std::shared_ptr<detail::LifeFlag> life;

    // Queues a write that nobody waits for, when it fits in the write-ahead (then `bytes` is
    // moved in); full leaves `bytes` alone.
    Pushed push_ahead(std::string& bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (writer_done) return Pushed::aborted;
            if (unwritten + bytes.size() > kWsWriteAheadBytes) return Pushed::full;
            unwritten += bytes.size();
            commands.push_back(WsWriterCommand{WsWriterCommand::Kind::write, std::move(bytes), std::nullopt});
        }
        offer_token(wake, *life);
        return Pushed::queued;
    }

    // False when the writer has stopped (the command is dropped).
    bool push(WsWriterCommand command) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (writer_done) return false;
            unwritten += command.bytes.size();
            commands.push_back(std::move(command));
        }
        offer_token(wake, *life);
        return true;
    }

    void written(std::size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        unwritten -= bytes;
    }

    void request_stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        offer_token(wake, *life);
    }
};

// What the writer does next: stop, wait, or carry out the commands taken.
enum class WriterStep { stop, wait, work };

// Takes the next batch: leading writes up to kWsWriteBatchBytes (at least one), or a single
// shutdown when it is first. Once the connection is dropped it gives stop, unless `draining`.
WriterStep take_batch(WriterQueue& q, std::vector<WsWriterCommand>& taken, bool draining) {
    taken.clear();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.stop && !draining) return WriterStep::stop;
    if (q.commands.empty()) return WriterStep::wait;
    std::size_t bytes = 0;
    while (!q.commands.empty()) {
        WsWriterCommand& next = q.commands.front();
        if (next.kind == WsWriterCommand::Kind::shutdown) {
            if (taken.empty()) {
                taken.push_back(std::move(next));
                q.commands.pop_front();
            }
            break;
        }
        if (!taken.empty() && bytes + next.bytes.size() > kWsWriteBatchBytes) break;
        bytes += next.bytes.size();
        taken.push_back(std::move(next));
        q.commands.pop_front();
    }
    return WriterStep::work;
}

// Carries out one batch and answers its waiting senders; false when the writer must stop
// (a failure, or a shutdown done).
awaitable<bool> run_batch(WriterQueue& q, ByteStream& stream, std::vector<WsWriterCommand>& taken,
                          std::string& batch) {
    Result<void> outcome;
    bool go_on = true;
    std::size_t bytes_taken = 0;
    if (taken.front().kind == WsWriterCommand::Kind::shutdown) {
        auto op = stream.shutdown();
        outcome = co_await std::move(op);
        go_on = false;
    } else {
        std::string_view bytes = taken.front().bytes;
        if (taken.size() > 1) {
            batch.clear();
            for (const auto& command : taken) batch.append(command.bytes);
            bytes = batch;
        }
        bytes_taken = bytes.size();
        auto op = stream.write_all(bytes);
        outcome = co_await std::move(op);
        go_on = outcome.ok();
    }
    q.written(bytes_taken);
    for (auto& command : taken) {
        if (command.reply) command.reply->send(outcome);
    }
    co_return go_on;
}

// After the connection was dropped: what senders had already queued (their sends returned
// within the write-ahead, a last Close among them) still goes out.
awaitable<void> drain_queue(std::shared_ptr<WriterQueue> q, ByteStreamPtr stream) {
    std::vector<WsWriterCommand> taken;
    std::string batch;
    while (take_batch(*q, taken, true) == WriterStep::work) {
        auto op = run_batch(*q, *stream, taken, batch);
        const bool go_on = co_await std::move(op);
        if (!go_on) co_return;
    }
}

// The one writer of a connection: the only code that writes to the stream.
awaitable<void> ws_writer_task(std::shared_ptr<WriterQueue> q, ByteStreamPtr stream) {
    std::vector<WsWriterCommand> taken;
    std::string batch;
    for (;;) {
        const WriterStep step = take_batch(*q, taken, false);
        if (step == WriterStep::stop) {
            auto drain = drain_queue(q, stream);
            auto drained = with_timeout(real_clock(), kWsDropDrainLimit, std::move(drain));
            co_await std::move(drained);
            break;
        }
        if (step == WriterStep::wait) {
            if (batch.capacity() > kWsIdleBatchBytes) std::string().swap(batch);
            auto op = q->wake.async_receive(asio::experimental::as_tuple(use_awaitable));
            auto woken = co_await std::move(op);
            (void)woken;
            continue;
        }
        auto op = run_batch(*q, *stream, taken, batch);
        const bool go_on = co_await std::move(op);
        if (!go_on) break;
    }
    // Commands still queued are dropped with their replies: their senders get "connection
    // aborted", and so does every later send.
    std::deque<WsWriterCommand> left;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->writer_done = true;
        left.swap(q->commands);
    }
}

awaitable<void> ws_server_writer_task(std::shared_ptr<WriterQueue> q, ByteStreamPtr stream) {
    auto run = ws_writer_task(std::move(q), std::move(stream));
    co_await std::move(run);
}

awaitable<void> ws_client_writer_task(std::shared_ptr<WriterQueue> q, ByteStreamPtr stream) {
    auto run = ws_writer_task(std::move(q), std::move(stream));
    co_await std::move(run);
}

}  // namespace

struct WsConnection::Shared {
    Shared(ByteStreamPtr s, std::string_view buffered, WsRole role, const Executor& ex)
        : stream(std::move(s)),
          queue(std::make_shared<WriterQueue>(ex)),
          decoder(role, buffered),
          turn(ex, 1),
          life(detail::life_of(ex)) {
        offer_token(turn, *life);
    }

    ByteStreamPtr stream;
    std::shared_ptr<WriterQueue> queue;

    // Reader state: used only by the receiver holding the turn.
    WsFrameDecoder decoder;
    detail::WakeChannel turn;  // holds one token while no receiver has the turn
    std::shared_ptr<detail::LifeFlag> life;

    std::atomic<bool> closed{false};
    std::atomic<bool> close_sent{false};
    std::atomic<std::int32_t> peer_close_code{kNoCloseCode};
};

namespace {

// The reader's turn, given back when it goes out of scope.
class ReaderTurn {
public:
    explicit ReaderTurn(WsConnection::Shared& s) : s_(&s) {}
    ReaderTurn(ReaderTurn&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
    ReaderTurn& operator=(ReaderTurn&&) = delete;
    ~ReaderTurn() {
        if (s_) offer_token(s_->turn, *s_->life);
    }

private:
    WsConnection::Shared* s_;
};

awaitable<ReaderTurn> take_reader_turn(WsConnection::Shared& s) {
    auto op = s.turn.async_receive(use_awaitable);
    auto token = co_await std::move(op);
    (void)token;
    co_return ReaderTurn(s);
}

std::string encode_for(const WsConnection& conn, std::string_view payload, std::uint8_t opcode) {
    if (conn.role() == WsRole::server) return encode_ws_message(payload, opcode, {});
    // A fresh key for every frame.
    const std::size_t frames = ws_message_frame_count(payload.size(), opcode);
    const std::string random = random_bytes(frames * 4);
    std::vector<WsMaskKey> keys(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t j = 0; j < 4; ++j) keys[i][j] = static_cast<unsigned char>(random[i * 4 + j]);
    }
    return encode_ws_message(payload, opcode, keys);
}

}  // namespace

WsConnection::WsConnection(std::shared_ptr<Shared> shared, Executor executor, WsRole role)
    : shared_(std::move(shared)), executor_(std::move(executor)), role_(role) {}

WsConnection::~WsConnection() {
    if (shared_) shared_->queue->request_stop();
}

bool WsConnection::closed() const { return shared_->closed.load(); }

bool WsConnection::close_sent() const { return shared_->close_sent.load(); }

std::optional<std::uint16_t> WsConnection::peer_close_code() const {
    const std::int32_t code = shared_->peer_close_code.load();
    if (code == kNoCloseCode) return std::nullopt;
    return static_cast<std::uint16_t>(code);
}

WsConnectionPtr make_ws_connection(ByteStreamPtr stream, std::string buffered, WsRole role) {
    Executor ex = stream->executor();
    auto shared = std::make_shared<WsConnection::Shared>(stream, buffered, role, ex);
    auto queue = shared->queue;
    auto conn = std::make_shared<WsConnection>(std::move(shared), ex, role);
    if (role == WsRole::server) {
        spawn_detached(ex, ws_server_writer_task(std::move(queue), std::move(stream)));
    } else {
        spawn_detached(ex, ws_client_writer_task(std::move(queue), std::move(stream)));
    }
    return conn;
}

awaitable<Result<void>> ws_write_frame_bytes(WsConnectionPtr conn, std::string bytes) {
    WriterQueue& q = *conn->shared().queue;
    switch (q.push_ahead(bytes)) {
        case WriterQueue::Pushed::queued: co_return ok();
        case WriterQueue::Pushed::aborted: co_return connection_aborted();
        case WriterQueue::Pushed::full: break;
    }
    auto ex = co_await asio::this_coro::executor;
    Handoff<Result<void>> done(ex);
    WsWriterCommand command{WsWriterCommand::Kind::write, std::move(bytes), done.sender()};
    if (!q.push(std::move(command))) co_return connection_aborted();
    auto reply = co_await done.wait();
    if (!reply) co_return connection_aborted();
    co_return std::move(*reply);
}

awaitable<WsSendResult> ws_send_message(WsConnectionPtr conn, std::string payload,
                                        std::uint8_t opcode) {
    if (conn->closed()) co_return WsError::closed();
    std::string frames = encode_for(*conn, payload, opcode);
    payload = std::string();
    auto op = ws_write_frame_bytes(conn, std::move(frames));
    auto written = co_await std::move(op);
    if (!written) co_return WsError::io(written.release_error());
    co_return WsSendResult();
}

awaitable<WsSendResult> ws_send_text(WsConnectionPtr conn, std::string text) {
    auto op = ws_send_message(std::move(conn), std::move(text), kWsOpText);
    auto sent = co_await std::move(op);
    co_return sent;
}

awaitable<void> ws_send_close(WsConnectionPtr conn, std::uint16_t code) {
    if (conn->shared().closed.exchange(true)) co_return;
    if (conn->shared().close_sent.exchange(true)) co_return;
    std::string frame = encode_for(*conn, ws_close_payload(code), kWsOpClose);
    auto op = ws_write_frame_bytes(conn, std::move(frame));
    auto written = co_await std::move(op);
    (void)written;
}

awaitable<void> ws_send_close_unless_sent(WsConnectionPtr conn, std::uint16_t code) {
    if (conn->shared().close_sent.exchange(true)) co_return;
    conn->shared().closed.store(true);
    std::string frame = encode_for(*conn, ws_close_payload(code), kWsOpClose);
    auto op = ws_write_frame_bytes(conn, std::move(frame));
    auto written = co_await std::move(op);
    (void)written;
}

void ws_abort(const WsConnectionPtr& conn) {
    conn->shared().closed.store(true);
    ByteStreamPtr stream = conn->shared().stream;
    asio::post(stream->executor(), [stream] { stream->abort(); });
}

awaitable<Result<void>> ws_shutdown(WsConnectionPtr conn) {
    auto ex = co_await asio::this_coro::executor;
    Handoff<Result<void>> done(ex);
    WsWriterCommand command{WsWriterCommand::Kind::shutdown, {}, done.sender()};
    if (!conn->shared().queue->push(std::move(command))) co_return connection_aborted();
    auto reply = co_await done.wait();
    if (!reply) co_return connection_aborted();
    co_return std::move(*reply);
}

void ws_close_stream(WsConnectionPtr conn) {
    Executor strand = conn->executor();
    asio::post(strand, [conn = std::move(conn)] { conn->shared().stream->close(); });
}

awaitable<WsRecvResult> ws_recv_message(WsConnectionPtr conn) {
    WsConnection::Shared& s = conn->shared();
    auto take = take_reader_turn(s);
    ReaderTurn turn = co_await std::move(take);
    for (;;) {
        WsFrameEvent event = s.decoder.next();
        switch (event.kind) {
            case WsFrameEvent::Kind::need_more: {
                auto room = s.decoder.prepare(std::max(kWsMinReadBytes, event.missing));
                auto op = s.stream->read_some(room.data(), room.size());
                auto got = co_await std::move(op);
                if (!got) co_return WsError::io(got.release_error());
                if (*got == 0) co_return WsError::io(closed_mid_frame());
                s.decoder.commit(*got);
                break;
            }
            case WsFrameEvent::Kind::message:
                co_return std::move(event.message);
            case WsFrameEvent::Kind::ping: {
                auto op = ws_send_message(conn, std::move(event.message.payload), kWsOpPong);
                auto sent = co_await std::move(op);
                if (!sent) co_return sent.error();
                break;
            }
            case WsFrameEvent::Kind::pong:
                break;
            case WsFrameEvent::Kind::close:
                if (event.close_code) s.peer_close_code.store(*event.close_code);
                s.closed.store(true);
                co_return WsEnd{};
            case WsFrameEvent::Kind::error:
                co_return WsError::protocol(std::move(event.error));
        }
    }
}

awaitable<void> ws_client_reader_task(WsConnectionPtr conn, std::size_t max_message, WsDeliver deliver) {
    conn->shared().decoder.set_message_limit(max_message);
    for (;;) {
        auto op = ws_recv_message(conn);
        WsRecvResult result = co_await std::move(op);
        const bool last = !std::holds_alternative<WsMessage>(result);
        auto handed = deliver(std::move(result));
        const bool taken = co_await std::move(handed);
        if (!taken || last) co_return;
    }
}

}  // namespace vesk
