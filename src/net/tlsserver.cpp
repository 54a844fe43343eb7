#include "net/tlsserver.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "async/clock.h"
#include "base/pemsections.h"
#include "runtime/childcmd.h"

namespace vesk {

using asio::ip::tcp;

namespace {

// Ciphertext read from the socket at once: one whole TLS record (16 KiB of data plus its
// header and the cipher's expansion) fits.
constexpr std::size_t kTlsReadBufferBytes = 17 * 1024;
// Plaintext encrypted before the records go out in one socket write.
constexpr std::size_t kTlsWriteChunkBytes = 64 * 1024;

constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384";

struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct Pkcs8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The TLS library's reason for the last failure (its queue is emptied), under `step`.
Error tls_library_error(std::string step) {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    Error error(reason != nullptr ? reason : "unknown TLS library failure");
    return std::move(error).context(std::move(step));
}

// The DER of one private-key section, parsed as the kind its label names.
PkeyPtr parse_private_key(std::string_view label, const unsigned char* der, long length) {
    if (label == "PRIVATE KEY") {  // PKCS#8
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, length));
        return PkeyPtr(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    }
    const int type = label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;  // PKCS#1 or SEC1
    return PkeyPtr(d2i_PrivateKey(type, nullptr, &der, length));
}

bool is_private_key_label(std::string_view label) {
    return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// The first PKCS#1, PKCS#8 or SEC1 section of the key file; every other section is skipped.
Result<PkeyPtr> read_private_key(const Path& key_path) {
    auto bytes = platform::read_user_file(key_path, kPemFileMaxBytes);
    if (!bytes) return bytes.release_error().context("reading " + key_path.string());
    bool found = false;
    PkeyPtr key;
    const PemWalk walk = walk_pem_sections(
        *bytes, [&](std::string_view label, const unsigned char* der, long length) {
            if (!is_private_key_label(label)) return true;
            found = true;
            key = parse_private_key(label, der, length);
            return false;
        });
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (walk == PemWalk::malformed) {
        return fail(key_path.string() + ": malformed PEM section", ErrorKind::InvalidData);
    }
    if (!found) return fail(key_path.string() + ": no private key found", ErrorKind::InvalidData);
    if (!key) return tls_library_error("cannot use the private key in " + key_path.string());
    return key;
}

Result<void> set_protocols(SSL_CTX* ctx) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return tls_library_error("cannot set the TLS versions");
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
        return tls_library_error("cannot set the cipher suites");
    }
    if (SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups) != 1) {
        return tls_library_error("cannot set the key-exchange groups");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ok();
}

Result<void> set_identity(SSL_CTX* ctx, const std::vector<std::string>& chain_der, EVP_PKEY* key,
                          const Path& key_path) {
    if (chain_der.empty()) return fail("no certificate to serve TLS with", ErrorKind::InvalidInput);
    for (std::size_t i = 0; i < chain_der.size(); ++i) {
        const auto* der = reinterpret_cast<const unsigned char*>(chain_der[i].data());
        std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &der, static_cast<long>(chain_der[i].size())));
        if (!cert) return tls_library_error("cannot use certificate " + std::to_string(i + 1));
        // The first is the server's own; add1 leaves our reference to be freed here.
        const int used = i == 0 ? SSL_CTX_use_certificate(ctx, cert.get())
                                : SSL_CTX_add1_chain_cert(ctx, cert.get());
        if (used != 1) return tls_library_error("cannot use certificate " + std::to_string(i + 1));
    }
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return tls_library_error("cannot use the private key in " + key_path.string());
    }
    return ok();
}

Error tls_io_error(std::string_view step, int ssl_error) {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    std::string text = reason != nullptr ? reason : "TLS error " + std::to_string(ssl_error);
    return Error(std::move(text), ErrorKind::InvalidData).context(std::string(step));
}

// An Asio failure of a socket operation, after letting an aborted task unwind.
awaitable<Error> socket_failure(const asio::error_code& ec) {
    auto check = rethrow_if_cancelled(ec);
    co_await std::move(check);
    co_return asio_error(ec);
}

// Ends the sending side of a connection's socket; the peer reads end of stream.
Result<void> shutdown_send(tcp::socket& socket) {
    asio::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return asio_error(ec);
    return ok();
}

// Closes a connection's socket; a failure to close leaves nothing to act on.
void close_quietly(tcp::socket& socket) {
    asio::error_code ignored;
    socket.close(ignored);
}

// Puts bytes on a connection's socket, and with a stall limit set closes the socket once it
// has taken no byte for that long, which fails the write. Every write piece restarts the
// limit. The owner is a stream held by shared_ptr: a late firing finds it through `owner`
// and does nothing once it is gone or the write has moved on.
class SocketWriter {
public:
    SocketWriter(tcp::socket& socket, std::weak_ptr<ByteStream> owner)
        : socket_(socket), timer_(socket.get_executor()), owner_(std::move(owner)) {}

    void set_stall_limit(std::optional<std::chrono::nanoseconds> limit) { limit_ = limit; }

    awaitable<asio::error_code> write(std::string_view bytes) {
        asio::error_code ec;
        if (!limit_) {
            co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                       asio::redirect_error(use_awaitable, ec));
            co_return ec;
        }
        while (!bytes.empty()) {
            arm(*limit_);
            const std::size_t n = co_await socket_.async_write_some(
                asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(use_awaitable, ec));
            disarm();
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
};

class PlainTcpStream final : public ByteStream,
                             public std::enable_shared_from_this<PlainTcpStream> {
public:
    explicit PlainTcpStream(tcp::socket socket)
        : socket_(std::move(socket)), executor_(socket_.get_executor()) {}

    // Once the stream is owned by its shared_ptr.
    void start() { writer_.emplace(socket_, weak_from_this()); }

    Executor executor() const override { return executor_; }

    awaitable<Result<std::size_t>> read_some(char* into, std::size_t size) override {
        asio::error_code ec;
        std::size_t n = co_await socket_.async_read_some(asio::buffer(into, size),
                                                         asio::redirect_error(use_awaitable, ec));
        if (!ec) co_return n;
        if (ec == asio::error::eof) co_return std::size_t{0};
        auto failure = socket_failure(ec);
        co_return co_await std::move(failure);
    }

    awaitable<Result<void>> write_all(std::string_view bytes) override {
        auto op = writer_->write(bytes);
        const asio::error_code ec = co_await std::move(op);
        if (!ec) co_return ok();
        auto failure = socket_failure(ec);
        co_return co_await std::move(failure);
    }

    void set_write_stall_limit(std::optional<std::chrono::nanoseconds> limit) override {
        writer_->set_stall_limit(limit);
    }

    awaitable<Result<void>> shutdown() override { co_return shutdown_send(socket_); }

    void close() override { close_quietly(socket_); }

private:
    tcp::socket socket_;
    Executor executor_;
    std::optional<SocketWriter> writer_;
};

}  // namespace

class TlsServerConfig {
public:
    explicit TlsServerConfig(std::unique_ptr<SSL_CTX, SslCtxFree> ctx) : ctx_(std::move(ctx)) {}
    SSL_CTX* ctx() const { return ctx_.get(); }

private:
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
};

namespace {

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

    // Binds a new TLS session of `config` to this stream; the stream must not move afterwards.
    Result<void> attach(const TlsServerConfig& config) {
        ERR_clear_error();
        ssl_.reset(SSL_new(config.ctx()));
        BIO* bio = BIO_new(bio_method());
        if (!ssl_ || bio == nullptr) {
            BIO_free(bio);
            return tls_library_error("cannot start a TLS session");
        }
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl_.get(), bio, bio);  // the session owns the BIO from here
        SSL_set_accept_state(ssl_.get());
        return ok();
    }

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
            if (err != SSL_ERROR_WANT_READ) co_return tls_io_error("TLS read failed", err);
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
            ERR_clear_error();
            std::size_t written = 0;
            const int r = SSL_write_ex(ssl_.get(), bytes.data(), chunk, &written);
            if (r != 1) co_return tls_io_error("TLS write failed", SSL_get_error(ssl_.get(), r));
            bytes.remove_prefix(written);
            auto sent = flush(true);
            auto flushed = co_await std::move(sent);
            if (!flushed) co_return flushed;
        }
        co_return ok();
    }

    awaitable<Result<void>> shutdown() override {
        // Once only: a second SSL_shutdown would wait for the peer's alert and swallow data.
        if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) == 0) {
            ERR_clear_error();
            const int r = SSL_shutdown(ssl_.get());  // queues the closing alert; never reads
            if (r < 0) co_return tls_io_error("TLS shutdown failed", SSL_get_error(ssl_.get(), r));
        }
        auto sent = flush(true);
        auto flushed = co_await std::move(sent);
        if (!flushed) co_return flushed;
        co_return shutdown_send(socket_);
    }

    void set_write_stall_limit(std::optional<std::chrono::nanoseconds> limit) override {
        writer_->set_stall_limit(limit);
    }

    void close() override { close_quietly(socket_); }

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
        SendTurn turn(*this);
        while (!out_.empty()) {
            // Records the other side adds meanwhile collect in `out_`, apart from these.
            outgoing_.clear();
            outgoing_.swap(out_);
            auto op = writer_->write(outgoing_);
            const asio::error_code ec = co_await std::move(op);
            if (ec) {
                auto failure = socket_failure(ec);
                co_return co_await std::move(failure);
            }
        }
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
    asio::steady_timer send_done_;  // cancelled whenever a task gives up the right to send
    std::optional<SocketWriter> writer_;
};

}  // namespace

Result<TlsServerConfigPtr> build_tls_server_config(const std::vector<std::string>& chain_der,
                                                   const Path& key_path) {
    PkeyPtr key = TRY(read_private_key(key_path));
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return tls_library_error("cannot make the TLS configuration");
    TRY(set_protocols(ctx.get()));
    TRY(set_identity(ctx.get(), chain_der, key.get(), key_path));
    return TlsServerConfigPtr(std::make_shared<const TlsServerConfig>(std::move(ctx)));
}

ByteStreamPtr plain_tcp_stream(tcp::socket socket) {
    auto stream = std::make_shared<PlainTcpStream>(std::move(socket));
    stream->start();
    return stream;
}

awaitable<Result<ByteStreamPtr>> tls_accept(TlsServerConfigPtr config, tcp::socket socket,
                                            TlsStreamStarted on_start) {
    auto stream = std::make_shared<TlsStream>(std::move(socket));
    stream->start();
    if (on_start) on_start(stream);
    if (!config) {
        stream->close();
        co_return fail("no TLS configuration");
    }
    auto attached = stream->attach(*config);
    if (!attached) {
        stream->close();
        co_return attached.release_error();
    }
    auto op = stream->handshake();
    auto race = with_timeout(real_clock(), kTlsHandshakeLimit, std::move(op));
    auto outcome = co_await std::move(race);
    if (!outcome) {
        stream->close();
        co_return fail("the TLS handshake took too long", ErrorKind::TimedOut);
    }
    if (!*outcome) {
        stream->close();
        co_return outcome->release_error();
    }
    co_return ByteStreamPtr(std::move(stream));
}

}  // namespace vesk
