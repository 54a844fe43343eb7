// The life of one accepted TCP connection: admission under the connection cap, the TLS
// handshake (or the plain stream with --insecure), then the HTTP connection loop.
#pragma once

#include <asio/ip/tcp.hpp>

#include "async/async.h"
#include "gateway/serverstate.h"
#include "net/tlsserver.h"

namespace vesk {

// Runs on the socket's executor, a strand of its own. A connection over the cap is dropped
// at once, before any handshake work: a handshake in progress holds a unit of the cap, so
// silent peers cannot pile up sockets. A failed or timed-out handshake ends silently.
// `tls` is null in plain-HTTP mode.
awaitable<void> serve_connection(asio::ip::tcp::socket socket, ServerStatePtr state,
                                 TlsServerConfigPtr tls);

}  // namespace vesk
