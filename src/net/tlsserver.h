// The gateway's TLS server side: one configuration built at start-up from the certificate
// chain and its private key, shared read-only by every connection, and the handshake that
// turns an accepted TCP socket into a TLS byte stream.
#pragma once

#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/async.h"
#include "base/result.h"
#include "net/bytestream.h"
#include "platform/fs.h"

namespace vesk {

inline constexpr auto kTlsHandshakeLimit = std::chrono::seconds(60);

class TlsServerConfig;  // opaque; holds the TLS library's context
using TlsServerConfigPtr = std::shared_ptr<const TlsServerConfig>;

// TLS 1.3 and 1.2 only, the gateway's cipher suites and groups, no client certificates, no
// ALPN. `chain_der`: every certificate of the certificate file, in file order. Errors:
// "reading {}" (key path) with the cause, "{}: no private key found", or the TLS library's
// message.
Result<TlsServerConfigPtr> build_tls_server_config(const std::vector<std::string>& chain_der,
                                                   const Path& key_path);

// The plain TCP socket as a stream (plain-HTTP mode). The socket's executor must be a strand.
ByteStreamPtr plain_tcp_stream(asio::ip::tcp::socket socket);

// Runs the server handshake within kTlsHandshakeLimit. A failure, a peer that closes first,
// or the limit closes the socket and gives an error (never logged by the caller).
// `on_start` gets the stream before the handshake begins, on the socket's strand: closing it
// ends the handshake with an error.
using TlsStreamStarted = std::function<void(const ByteStreamPtr&)>;
awaitable<Result<ByteStreamPtr>> tls_accept(TlsServerConfigPtr config,
                                            asio::ip::tcp::socket socket,
                                            TlsStreamStarted on_start = {});

}  // namespace vesk
