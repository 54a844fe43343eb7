#include "net/tlsclient.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/tlsstream.h"
#include "net/trustanchors.h"

namespace vesk {

using asio::ip::tcp;

namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};

// Adds one PEM anchor to the store; false when it does not parse.
bool add_anchor(X509_STORE* store, std::string_view pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return false;
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return cert && X509_STORE_add_cert(store, cert.get()) == 1;
}

Result<void> add_anchors(SSL_CTX* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (auto set : {builtin_trust_anchors(), extra_trust_anchors()}) {
        for (std::string_view pem : set) {
            if (!add_anchor(store, pem)) return tls::tls_library_error("cannot use a built-in trust anchor");
        }
    }
    return ok();
}

}  // namespace

class TlsClientConfig {
public:
    explicit TlsClientConfig(std::unique_ptr<SSL_CTX, tls::SslCtxFree> ctx) : ctx_(std::move(ctx)) {}
    SSL_CTX* ctx() const { return ctx_.get(); }

private:
    std::unique_ptr<SSL_CTX, tls::SslCtxFree> ctx_;
};

Result<TlsClientConfigPtr> tls_client_config() {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, tls::SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return tls::tls_library_error("cannot make the TLS configuration");
    TRY(tls::set_versions_and_suites(ctx.get()));
    if (SSL_CTX_set1_sigalgs_list(ctx.get(), kTlsClientSignatureSchemes) != 1) {
        return tls::tls_library_error("cannot set the signature schemes");
    }
    TRY(add_anchors(ctx.get()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return TlsClientConfigPtr(std::make_shared<const TlsClientConfig>(std::move(ctx)));
}

std::variant<TlsClientConfigPtr, std::string> connect_error_text(Result<TlsClientConfigPtr> config) {
    if (!config) return config.error().text();
    return config.release_value();
}

awaitable<Result<ByteStreamPtr>> tls_connect(TlsClientConfigPtr config, tcp::socket socket,
                                             TlsServerName server_name) {
    auto stream = std::make_shared<tls::TlsStream>(std::move(socket));
    stream->start();
    auto attached = stream->attach(config->ctx(), true);
    if (!attached) {
        stream->close();
        co_return attached.release_error();
    }
    SSL* ssl = stream->ssl();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const bool named = server_name.ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.text.c_str()) == 1
                                      : SSL_set1_host(ssl, server_name.text.c_str()) == 1 &&
                                            SSL_set_tlsext_host_name(ssl, server_name.text.c_str()) == 1;
    if (!named) {
        stream->close();
        co_return tls::tls_library_error("cannot name the TLS server");
    }
    auto op = stream->handshake();
    auto done = co_await std::move(op);
    if (!done) {
        Error error = done.release_error();
        // Which check of the chain failed, beside the layer's "certificate verify failed".
        if (const long verdict = SSL_get_verify_result(ssl); verdict != X509_V_OK) {
            error = Error(error.text() + " (" + X509_verify_cert_error_string(verdict) + ")", error.kind());
        }
        stream->close();
        co_return error;
    }
    co_return ByteStreamPtr(std::move(stream));
}

}  // namespace vesk
