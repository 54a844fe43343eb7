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
#include "net/tlsstream.h"
#include "runtime/childcmd.h"

namespace vesk {

using asio::ip::tcp;
using tls::SslCtxFree;
using tls::abort_quietly;
using tls::close_quietly;
using tls::shutdown_send;
using tls::socket_failure;
using tls::tls_library_error;
using tls::SocketWriter;
using tls::TlsStream;

namespace {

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
    if (!bytes) return bytes.release_error().context("reading " + path_utf8(key_path));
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
        return fail(path_utf8(key_path) + ": malformed PEM section", ErrorKind::InvalidData);
    }
    if (!found) return fail(path_utf8(key_path) + ": no private key found", ErrorKind::InvalidData);
    if (!key) return tls_library_error("cannot use the private key in " + path_utf8(key_path));
    return key;
}

Result<void> set_protocols(SSL_CTX* ctx) {
    TRY(tls::set_versions_and_suites(ctx));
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
        return tls_library_error("cannot use the private key in " + path_utf8(key_path));
    }
    return ok();
}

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
        if (tls::peer_gone(ec)) gone_ = true;
        auto failure = socket_failure(ec);
        co_return co_await std::move(failure);
    }

    awaitable<Result<void>> write_all(std::string_view bytes) override {
        // A socket whose write failed may never finish another: nothing more goes to it.
        if (gone_) co_return tls::connection_gone();
        auto op = writer_->write(bytes);
        const asio::error_code ec = co_await std::move(op);
        if (!ec) co_return ok();
        if (tls::peer_gone(ec)) gone_ = true;
        auto failure = socket_failure(ec);
        co_return co_await std::move(failure);
    }

    void set_write_stall_limit(std::optional<std::chrono::nanoseconds> limit) override {
        writer_->set_stall_limit(limit);
    }

    std::shared_ptr<const WriteProgress> write_progress() const override { return writer_->progress(); }

    awaitable<Result<void>> shutdown() override {
        if (gone_) co_return tls::connection_gone();
        co_return shutdown_send(socket_);
    }

    void close() override {
        gone_ = true;
        close_quietly(socket_);
    }

    void abort() override { abort_quietly(socket_); }

private:
    tcp::socket socket_;
    Executor executor_;
    std::optional<SocketWriter> writer_;
    bool gone_ = false;  // a read or write failed (not just cancelled), or the stream was closed
};

}  // namespace

class TlsServerConfig {
public:
    explicit TlsServerConfig(std::unique_ptr<SSL_CTX, SslCtxFree> ctx) : ctx_(std::move(ctx)) {}
    SSL_CTX* ctx() const { return ctx_.get(); }

private:
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
};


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
    auto attached = stream->attach(config->ctx(), false);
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
