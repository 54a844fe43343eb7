// The TLS client of every outgoing TLS connection (the relay dial over wss, the hosted relay
// and push services over https): one fixed configuration, and the handshake that turns a
// connected TCP socket into a TLS byte stream.
//
// The configuration: the nine suites and three groups of the server, TLS 1.3 and 1.2 only,
// nine signature schemes, the built-in trust anchors only (never the system's certificate
// store or OpenSSL's default paths, so SSL_CERT_FILE changes nothing), the web PKI check of
// the server's chain and of its name or IP address, no client certificate, no ALPN.
#pragma once

#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "async/async.h"
#include "base/result.h"
#include "net/bytestream.h"

namespace vesk {

// The server's handshake signatures accepted, in order of preference.
inline constexpr const char* kTlsClientSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

class TlsClientConfig;  // opaque; holds the TLS library's context
using TlsClientConfigPtr = std::shared_ptr<const TlsClientConfig>;

// A new configuration on every call (nothing is cached); the error is the TLS layer's text.
Result<TlsClientConfigPtr> tls_client_config();

// The configuration, or the error's text in its place (for the hosted relay client).
std::variant<TlsClientConfigPtr, std::string> connect_error_text(Result<TlsClientConfigPtr> config);

// How the server is named: a DNS name (sent as SNI and checked against the certificate's
// names) or an IP literal (checked against its IP addresses; no SNI).
struct TlsServerName {
    std::string text;
    bool ip = false;
};

// Runs the client handshake over the connected socket (whose executor must be the strand of
// the calling task). The caller bounds the wait. A failure is "TLS handshake failed: <the TLS
// layer's reason>".
awaitable<Result<ByteStreamPtr>> tls_connect(TlsClientConfigPtr config, asio::ip::tcp::socket socket,
                                             TlsServerName server_name);

}  // namespace vesk
