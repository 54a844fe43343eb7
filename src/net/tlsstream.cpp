#include "net/tlsstream.h"

namespace vesk::tls {

Result<void> set_versions_and_suites(SSL_CTX* ctx) {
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
    return ok();
}

Error tls_library_error(std::string step) {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    Error error(reason != nullptr ? reason : "unknown TLS library failure");
    return std::move(error).context(std::move(step));
}

Error tls_io_error(std::string_view step, int ssl_error) {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    std::string text = reason != nullptr ? reason : "TLS error " + std::to_string(ssl_error);
    return Error(std::move(text), ErrorKind::InvalidData).context(std::string(step));
}

awaitable<Error> socket_failure(const asio::error_code& ec) {
    auto check = rethrow_if_cancelled(ec);
    co_await std::move(check);
    co_return asio_error(ec);
}

Error connection_gone() { return Error("the connection is gone", ErrorKind::BrokenPipe); }

Result<void> shutdown_send(tcp::socket& socket) {
    asio::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return asio_error(ec);
    return ok();
}

void close_quietly(tcp::socket& socket) {
    asio::error_code ignored;
    socket.close(ignored);
}

void abort_quietly(tcp::socket& socket) {
    asio::error_code ignored;
    if (socket.is_open()) socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}


}  // namespace vesk::tls
