// The HTTP/1.1 connection loop.
#include "server/httpconn.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/console.h"
#include "base/termtext.h"
#include "gateway/auth.h"
#include "net/httpparse.h"
#include "net/httpresponse.h"
#include "server/router.h"
#include "server/wsupgrade.h"

namespace vesk {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Closes the stream when a time limit runs out, which ends whatever read or write is pending
// on it with an error. Armed for one phase at a time; all its work runs on the stream's
// strand, and a firing that comes after the phase was disarmed does nothing.
class Watchdog {
public:
    explicit Watchdog(const ByteStreamPtr& stream)
        : shared_(std::make_shared<Shared>(stream->executor(), stream)) {}
    ~Watchdog() { disarm(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void arm(std::chrono::nanoseconds limit) {
        const std::uint64_t phase = ++shared_->phase;
        shared_->timer.expires_after(limit);
        shared_->timer.async_wait([shared = shared_, phase](const asio::error_code& ec) {
            if (ec || shared->phase != phase) return;
            if (auto stream = shared->stream.lock()) stream->close();
        });
    }
    void disarm() {
        ++shared_->phase;
        shared_->timer.cancel();
    }

private:
    struct Shared {
        Shared(const Executor& ex, const ByteStreamPtr& s) : timer(ex), stream(s) {}
        asio::steady_timer timer;
        std::weak_ptr<ByteStream> stream;
        std::uint64_t phase = 0;
    };
    std::shared_ptr<Shared> shared_;
};

class ReadBuffer {
public:
    std::string_view data() const { return {bytes_.data() + begin_, end_ - begin_}; }
    bool empty() const { return begin_ == end_; }
    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    // Reads into the (empty) buffer; 0 means the peer ended the stream.
    awaitable<Result<std::size_t>> fill(ByteStream& stream) {
        begin_ = end_ = 0;
        auto op = stream.read_some(bytes_.data(), bytes_.size());
        auto got = co_await std::move(op);
        if (got) end_ = *got;
        co_return got;
    }

private:
    std::array<char, kHttpReadBufferBytes> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Reads one head into `head`, terminator included; the bytes after it stay in `in`. False
// when the stream ends or fails first, or the head grows past kMaxRequestHeadBytes.
awaitable<bool> read_head(ByteStream& stream, ReadBuffer& in, std::string& head) {
    head.clear();
    for (;;) {
        if (in.empty()) {
            auto op = in.fill(stream);
            auto got = co_await std::move(op);
            if (!got || *got == 0) co_return false;
        }
        const std::string_view fresh = in.data();
        const std::size_t before = head.size();
        head.append(fresh);
        // A terminator split over two reads starts at most three bytes before the new ones.
        const std::size_t at = head.find(kHeadEnd, before >= 3 ? before - 3 : 0);
        if (at != std::string::npos) {
            const std::size_t end = at + kHeadEnd.size();
            in.consume(fresh.size() - (head.size() - end));
            head.resize(end);
            co_return head.size() <= kMaxRequestHeadBytes;
        }
        in.consume(fresh.size());
        if (head.size() > kMaxRequestHeadBytes) co_return false;
    }
}

// Exactly `length` bytes, those already buffered first. The body grows with what arrives
// (through the read buffer), so a head that announces a large body and sends none holds
// little memory.
awaitable<bool> read_body(ByteStream& stream, ReadBuffer& in, std::string& body,
                          std::size_t length) {
    body.clear();
    body.reserve(std::min(length, kBodyReserveBytes));
    for (;;) {
        const std::string_view buffered = in.data();
        const std::size_t taken = std::min(length - body.size(), buffered.size());
        body.append(buffered.data(), taken);
        in.consume(taken);
        if (body.size() == length) co_return true;
        auto op = in.fill(stream);
        auto got = co_await std::move(op);
        if (!got || *got == 0) co_return false;
    }
}

bool is_websocket_upgrade(const HttpRequest& request) {
    std::string value = get_header(request.headers, "upgrade");
    for (char& c : value) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return value == "websocket";
}

void log_connection_error(std::string_view text) {
    std_console().out("connection error: " + terminal_safe_text(text) + "\n");
}

// The TLS closing alert and the TCP FIN, within kGracefulShutdownLimit; failures are of no
// interest, the stream is closed right after anyway. A stream whose peer is gone (a failed
// read or write, an eviction) fails it at once, so such a connection closes without a wait.
awaitable<void> shut_down_gracefully(ByteStream& stream, Watchdog& watchdog) {
    watchdog.arm(kGracefulShutdownLimit);
    auto op = stream.shutdown();
    auto done = co_await std::move(op);
    (void)done;
    watchdog.disarm();
}

struct Refusal {
    std::uint16_t status;
    std::string_view text;
};

// The checks of an upgrade request, in their order; none when the upgrade was taken over.
// A state-store failure while authenticating ends the connection without an answer.
awaitable<std::optional<Refusal>> try_upgrade(ServerStatePtr state, HttpRequest& request,
                                              const ByteStreamPtr& stream, ReadBuffer& in,
                                              bool& abandon) {
    if (request.path != "/ws") co_return Refusal{404, "not found"};
    if (!same_origin(request.headers)) co_return Refusal{403, "bad origin"};
    auto auth_op = authenticate_request(state, request);
    AuthResult auth = co_await std::move(auth_op);
    if (auto* failure = std::get_if<AuthStoreError>(&auth)) {
        log_connection_error(failure->text);
        abandon = true;
        co_return std::nullopt;
    }
    if (std::holds_alternative<AuthNoDevice>(auth)) co_return Refusal{401, "unauthorized"};
    if (get_header(request.headers, "sec-websocket-key").empty()) {
        co_return Refusal{400, "missing key"};
    }
    auto hand_over = upgrade_to_websocket(state, std::move(request), stream, std::string(in.data()));
    const UpgradeResult taken = co_await std::move(hand_over);
    if (taken == UpgradeResult::handled) co_return std::nullopt;
    co_return Refusal{404, "not found"};
}

// A refused upgrade is answered and the connection then ends, whatever the answer said
// about keep-alive.
awaitable<void> serve_upgrade(ServerStatePtr state, HttpRequest request, ByteStreamPtr stream,
                              ReadBuffer& in, Watchdog& watchdog) {
    bool abandon = false;
    auto checks = try_upgrade(state, request, stream, in, abandon);
    const std::optional<Refusal> refusal = co_await std::move(checks);
    if (refusal) {
        auto write = write_text_response(state->tls, *stream, refusal->text, refusal->status);
        const Sent sent = co_await std::move(write);
        if (sent == Sent::answered) {
            auto shutdown = shut_down_gracefully(*stream, watchdog);
            co_await std::move(shutdown);
        }
        stream->close();
    } else if (abandon) {
        stream->close();
    }
}

}  // namespace

awaitable<void> handle_http_connection(ServerStatePtr state, ByteStreamPtr stream,
                                       ConnectionSlot slot) {
    Watchdog watchdog(stream);
    ReadBuffer in;
    std::string head;
    bool first_request = true;
    for (;;) {
        watchdog.arm(first_request ? kFirstHeadLimit : kLaterHeadLimit);
        auto head_op = read_head(*stream, in, head);
        const bool have_head = co_await std::move(head_op);
        watchdog.disarm();
        if (!have_head) break;
        first_request = false;
        // A newcomer may have taken the unit while the head arrived: the stream is closing.
        if (!slot.begin_request()) break;

        std::optional<RequestHead> parsed = parse_request_head(head);
        if (!parsed) break;
        HttpRequest request;
        request.method = std::move(parsed->method);
        request.target = std::move(parsed->target);
        request.headers = std::move(parsed->headers);
        if (parsed->body_length > 0) {
            watchdog.arm(kRequestBodyLimit);
            auto body_op = read_body(*stream, in, request.body,
                                     static_cast<std::size_t>(parsed->body_length));
            const bool have_body = co_await std::move(body_op);
            watchdog.disarm();
            if (!have_body) break;
        }
        auto split = split_url(request.target);
        auto* parts = std::get_if<SplitUrl>(&split);
        if (parts == nullptr) break;
        request.path = percent_decode(parts->path);
        request.query = parse_query(parts->query);

        if (is_websocket_upgrade(request)) {
            stream->set_write_stall_limit(kAnswerWriteStall);  // for the refusals and the 101
            // A WebSocket does not count toward the connection cap.
            slot.release();
            auto upgrade = serve_upgrade(state, std::move(request), stream, in, watchdog);
            co_await std::move(upgrade);
            co_return;
        }

        // Set again for every answer: a handler that bounds its own writes lifts it for its own.
        stream->set_write_stall_limit(kAnswerWriteStall);
        auto route = route_request(state, request, *stream);
        const RouteOutcome outcome = co_await std::move(route);
        if (outcome.kind == RouteOutcome::Kind::error) {
            log_connection_error(outcome.error);
            break;
        }
        if (outcome.kind == RouteOutcome::Kind::closed || !outcome.keep_alive) break;
        slot.await_request();
    }
    slot.release();
    auto shutdown = shut_down_gracefully(*stream, watchdog);
    co_await std::move(shutdown);
    stream->close();
}

}  // namespace vesk
