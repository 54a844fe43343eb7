// The TLS stream both roles share: a ByteStream over a TCP socket with the TLS library driven
// through memory of our own, the cipher suites and groups of every TLS connection of the
// program, and the error texts of the TLS layer. Internal to the TLS server and client
// (tlsserver.cpp, tlsclient.cpp): it pulls in Asio and OpenSSL.
#pragma once

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/async.h"
#include "base/result.h"
#include "net/bytestream.h"
#include "net/writeprogress.h"

namespace vesk::tls {

using asio::ip::tcp;

// Ciphertext read from the socket at once: one whole TLS record (16 KiB of data plus its
// header and the cipher's expansion) fits.
inline constexpr std::size_t kTlsReadBufferBytes = 17 * 1024;
// Plaintext encrypted before the records go out in one socket write.
inline constexpr std::size_t kTlsWriteChunkBytes = 64 * 1024;
// Plaintext in one record, and the most a record adds to it (header, content type, explicit
// nonce, tag): room for a chunk's records is set aside at once, not grown by doubling.
inline constexpr std::size_t kTlsRecordBytes = 16 * 1024;
inline constexpr std::size_t kTlsRecordOverheadBytes = 32;
// A write buffer larger than this is given back once its records went out, so a large answer
// (a download) leaves nothing of its size with the connection.
inline constexpr std::size_t kTlsKeptWriteBufferBytes = 16 * 1024;

// The nine suites (three of TLS 1.3, six of 1.2) and three groups, in order of preference.
inline constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384";

struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};

// TLS 1.2 and 1.3 only, no renegotiation or compression, the suites and groups above.
Result<void> set_versions_and_suites(SSL_CTX* ctx);

// The TLS library's reason for the last failure (its queue is emptied), under `step`.
Error tls_library_error(std::string step);
// The same for a failed session call: "<step>: <reason>" (InvalidData).
Error tls_io_error(std::string_view step, int ssl_error);
// An Asio failure of a socket operation, after letting an aborted task unwind.
awaitable<Error> socket_failure(const asio::error_code& ec);
// The failure of any further write or shutdown on a stream whose peer is gone.
Error connection_gone();
// Whether a failed socket operation shows the peer gone (a reset, a broken pipe, ...): any
// failure but a cancelled wait, after which the stream may still be used.
inline bool peer_gone(const asio::error_code& ec) { return ec && ec != asio::error::operation_aborted; }
// Ends the sending side of a connection's socket; the peer reads end of stream.
Result<void> shutdown_send(tcp::socket& socket);
// Closes a connection's socket; a failure to close leaves nothing to act on.
void close_quietly(tcp::socket& socket);
// Shuts both directions of a connection's socket down, then closes it; failures are ignored
// (a socket the peer has already reset is closed all the same).
void abort_quietly(tcp::socket& socket);

// Puts bytes on a connection's socket, and with a stall limit set closes the socket once it
// has taken no byte for that long, which fails the write. Every write piece restarts the
// limit, and marks the stream's write progress. The owner is a stream held by shared_ptr: a
// late firing finds it through `owner` and does nothing once it is gone or the write has
// moved on.
class SocketWriter {
public:
    SocketWriter(tcp::socket& socket, std::weak_ptr<ByteStream> owner)
        : socket_(socket), timer_(socket.get_executor()), owner_(std::move(owner)) {}

    void set_stall_limit(std::optional<std::chrono::nanoseconds> limit) { limit_ = limit; }
    const std::shared_ptr<WriteProgress>& progress() const { return progress_; }

    awaitable<asio::error_code> write(std::string_view bytes) {
        // No write under way once this one ends, however it ends (an aborted task too).
        struct Ended {
            WriteProgress& progress;
            ~Ended() { progress.ended(); }
        } ended{*progress_};
        asio::error_code ec;
        while (!bytes.empty()) {
            progress_->moved(std::chrono::steady_clock::now());
            if (limit_) arm(*limit_);
            const std::size_t n = co_await socket_.async_write_some(
                asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(use_awaitable, ec));
            if (limit_) disarm();
            if (ec) co_return ec;
            bytes.remove_prefix(n);
        }
        co_return ec;
    }

private:
    void arm(std::chrono::nanoseconds limit) {
        const std::uint64_t phase = ++phase_;
        timer_.expires_after(limit);
        timer_.async_wait([owner = owner_, phase, this](const asio::error_code& ec) {
            if (ec) return;
            auto alive = owner.lock();  // keeps `this` (a member of the owner) alive too
            if (!alive || phase != phase_) return;
            alive->close();
        });
    }
    void disarm() {
        ++phase_;
        timer_.cancel();
    }

    tcp::socket& socket_;
    asio::steady_timer timer_;
    std::weak_ptr<ByteStream> owner_;
    std::optional<std::chrono::nanoseconds> limit_;
    std::uint64_t phase_ = 0;
    std::shared_ptr<WriteProgress> progress_ = std::make_shared<WriteProgress>();
};

// TLS over a TCP socket, with the TLS library driven through memory of our own: ciphertext
// read from the socket waits in `in_` until the library asks for it, and records the library
// produces collect in `out_` until one task sends them. Everything runs on the socket's
// strand, so the library is never entered twice at once, while a read and a write may each
// be waiting on the socket.
class TlsStream final : public ByteStream, public std::enable_shared_from_this<TlsStream> {
public:
    explicit TlsStream(tcp::socket socket)
        : socket_(std::move(socket)),
          executor_(socket_.get_executor()),
          in_(new char[kTlsReadBufferBytes]),
          send_done_(socket_.get_executor()) {}

    // Once the stream is owned by its shared_ptr.
    void start() { writer_.emplace(socket_, weak_from_this()); }

    // Binds a new TLS session of `ctx` to this stream, in the server or the client role; the
    // stream must not move afterwards.
    Result<void> attach(SSL_CTX* ctx, bool client) {
        ERR_clear_error();
        ssl_.reset(SSL_new(ctx));
        BIO* bio = BIO_new(bio_method());
        if (!ssl_ || bio == nullptr) {
            BIO_free(bio);
            return tls_library_error("cannot start a TLS session");
        }
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl_.get(), bio, bio);  // the session owns the BIO from here
        if (client) {
            SSL_set_connect_state(ssl_.get());
        } else {
            SSL_set_accept_state(ssl_.get());
        }
        return ok();
    }

    // The session, for settings of one connection made before the handshake.
    SSL* ssl() const { return ssl_.get(); }

    awaitable<Result<void>> handshake() {
        for (;;) {
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl_.get());
            if (r == 1) {
                auto sent = flush(true);
                co_return co_await std::move(sent);
            }
            const int err = SSL_get_error(ssl_.get(), r);
            if (err != SSL_ERROR_WANT_READ) {
                Error error = tls_io_error("TLS handshake failed", err);
                // The alert the session made for the peer, if any; its failure changes nothing.
                auto alert = flush(true);
                (void)co_await std::move(alert);
                co_return error;
            }
            auto sent = flush(true);
            auto flushed = co_await std::move(sent);
            if (!flushed) co_return flushed.release_error();
            auto more = fill();
            auto filled = co_await std::move(more);
            if (!filled) co_return filled.release_error();
            if (!*filled) {
                co_return fail("the peer closed the connection during the TLS handshake",
                               ErrorKind::UnexpectedEof);
            }
        }
    }

    Executor executor() const override { return executor_; }

    awaitable<Result<std::size_t>> read_some(char* into, std::size_t size) override {
        if (size == 0) co_return std::size_t{0};
        for (;;) {
            ERR_clear_error();
            std::size_t n = 0;
            int r = SSL_read_ex(ssl_.get(), into, size, &n);
            if (r == 1) {
                // Records that are already here fill the rest of the caller's buffer.
                std::size_t total = n;
                while (total < size && (SSL_pending(ssl_.get()) > 0 || in_begin_ < in_end_)) {
                    r = SSL_read_ex(ssl_.get(), into + total, size - total, &n);
                    if (r != 1) {
                        // The next call meets the same condition again and reports it.
                        ERR_clear_error();
                        break;
                    }
                    total += n;
                }
                co_return total;
            }
            const int err = SSL_get_error(ssl_.get(), r);
            if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};  // the closing alert
            if (err != SSL_ERROR_WANT_READ) {
                gone_ = true;
                co_return tls_io_error("TLS read failed", err);
            }
            // Answers the session owes the peer (a key update) go out before the wait.
            if (!out_.empty()) {
                auto sent = flush(false);
                auto flushed = co_await std::move(sent);
                if (!flushed) co_return flushed.release_error();
            }
            auto more = fill();
            auto filled = co_await std::move(more);
            if (!filled) co_return filled.release_error();
            // The socket ended without the closing alert: a truncated stream ends all the same.
            if (!*filled) co_return std::size_t{0};
        }
    }

    awaitable<Result<void>> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            const std::size_t chunk = std::min(bytes.size(), kTlsWriteChunkBytes);
            const std::size_t records = (chunk + kTlsRecordBytes - 1) / kTlsRecordBytes;
            out_.reserve(out_.size() + chunk + records * kTlsRecordOverheadBytes);
            ERR_clear_error();
            std::size_t written = 0;
            const int r = SSL_write_ex(ssl_.get(), bytes.data(), chunk, &written);
            if (r != 1) {
                gone_ = true;
                co_return tls_io_error("TLS write failed", SSL_get_error(ssl_.get(), r));
            }
            bytes.remove_prefix(written);
            auto sent = flush(true);
            auto flushed = co_await std::move(sent);
            if (!flushed) co_return flushed;
        }
        co_return ok();
    }

    awaitable<Result<void>> shutdown() override {
        if (gone_) co_return connection_gone();
        // Once only: a second SSL_shutdown would wait for the peer's alert and swallow data.
        if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) == 0) {
            ERR_clear_error();
            const int r = SSL_shutdown(ssl_.get());  // queues the closing alert; never reads
            if (r < 0) {
                gone_ = true;
                co_return tls_io_error("TLS shutdown failed", SSL_get_error(ssl_.get(), r));
            }
        }
        auto sent = flush(true);
        auto flushed = co_await std::move(sent);
        if (!flushed) co_return flushed;
        co_return shutdown_send(socket_);
    }

    void set_write_stall_limit(std::optional<std::chrono::nanoseconds> limit) override {
        writer_->set_stall_limit(limit);
    }

    std::shared_ptr<const WriteProgress> write_progress() const override { return writer_->progress(); }

    void close() override {
        gone_ = true;
        close_quietly(socket_);
    }

    void abort() override { abort_quietly(socket_); }

private:
    // Holds the right to send for one task; on every way out (an aborted task too) it hands
    // the right back and wakes a task waiting for it.
    class SendTurn {
    public:
        explicit SendTurn(TlsStream& s) : s_(s) { s_.sending_ = true; }
        ~SendTurn() {
            s_.sending_ = false;
            s_.send_done_.cancel();
        }
        SendTurn(const SendTurn&) = delete;
        SendTurn& operator=(const SendTurn&) = delete;

    private:
        TlsStream& s_;
    };

    // Sends everything the session has produced. When another task is sending, `wait` says
    // whether to wait for it (a writer that must know its records left) or to leave the
    // bytes to it (it sends until nothing is left).
    awaitable<Result<void>> flush(bool wait) {
        while (sending_) {
            if (!wait) co_return ok();
            send_done_.expires_at(asio::steady_timer::time_point::max());
            asio::error_code ec;
            co_await send_done_.async_wait(asio::redirect_error(use_awaitable, ec));
            auto check = rethrow_if_cancelled(ec);
            co_await std::move(check);
        }
        // A socket whose write failed may never finish another (the reactor waits for a
        // readiness that does not come): nothing more is written to it.
        if (gone_) co_return connection_gone();
        SendTurn turn(*this);
        while (!out_.empty()) {
            // Records the other side adds meanwhile collect in `out_`, apart from these.
            outgoing_.clear();
            outgoing_.swap(out_);
            auto op = writer_->write(outgoing_);
            const asio::error_code ec = co_await std::move(op);
            if (ec) {
                std::string().swap(outgoing_);
                if (peer_gone(ec)) {
                    gone_ = true;
                    std::string().swap(out_);
                }
                auto failure = socket_failure(ec);
                co_return co_await std::move(failure);
            }
        }
        if (outgoing_.capacity() > kTlsKeptWriteBufferBytes) std::string().swap(outgoing_);
        if (out_.capacity() > kTlsKeptWriteBufferBytes) std::string().swap(out_);
        co_return ok();
    }

    // Reads more ciphertext from the socket; false when the peer ended the stream.
    awaitable<Result<bool>> fill() {
        if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
        if (in_end_ == kTlsReadBufferBytes) {
            std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
            in_end_ -= in_begin_;
            in_begin_ = 0;
        }
        asio::error_code ec;
        std::size_t n = co_await socket_.async_read_some(
            asio::buffer(in_.get() + in_end_, kTlsReadBufferBytes - in_end_),
            asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::eof) co_return false;
        if (ec) {
            if (peer_gone(ec)) gone_ = true;
            auto failure = socket_failure(ec);
            co_return co_await std::move(failure);
        }
        in_end_ += n;
        co_return true;
    }

    static TlsStream& owner(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

    static int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        BIO_clear_retry_flags(bio);
        owner(bio).out_.append(data, size);
        *written = size;
        return 1;
    }

    static int bio_read(BIO* bio, char* into, std::size_t size, std::size_t* read) {
        BIO_clear_retry_flags(bio);
        TlsStream& s = owner(bio);
        const std::size_t available = s.in_end_ - s.in_begin_;
        if (available == 0) {
            BIO_set_retry_read(bio);
            *read = 0;
            return 0;
        }
        const std::size_t n = std::min(size, available);
        std::memcpy(into, s.in_.get() + s.in_begin_, n);
        s.in_begin_ += n;
        *read = n;
        return 1;
    }

    static long bio_ctrl(BIO* bio, int cmd, long, void*) {
        switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            return static_cast<long>(owner(bio).in_end_ - owner(bio).in_begin_);
        case BIO_CTRL_WPENDING:
            return static_cast<long>(owner(bio).out_.size());
        default:
            return 0;
        }
    }

    static BIO_METHOD* bio_method() {
        static BIO_METHOD* const method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vesk tls socket");
            if (m != nullptr) {
                BIO_meth_set_write_ex(m, bio_write);
                BIO_meth_set_read_ex(m, bio_read);
                BIO_meth_set_ctrl(m, bio_ctrl);
            }
            return m;
        }();
        return method;
    }

    tcp::socket socket_;
    Executor executor_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::unique_ptr<char[]> in_;
    std::size_t in_begin_ = 0;  // ciphertext not yet taken by the session: in_[begin, end)
    std::size_t in_end_ = 0;
    std::string out_;       // records not yet handed to a socket write
    std::string outgoing_;  // records of the socket write in progress
    bool sending_ = false;
    // A read or write failed other than by a cancelled wait, or the stream was closed: the peer
    // cannot be reached any more.
    bool gone_ = false;
    asio::steady_timer send_done_;  // cancelled whenever a task gives up the right to send
    std::optional<SocketWriter> writer_;
};


}  // namespace vesk::tls
