// The life of one accepted TCP connection: admission under the connection cap, the TLS
// handshake (or the plain stream with --insecure), then the HTTP connection loop.
#pragma once

#include <asio/ip/tcp.hpp>

#include "async/async.h"
#include "gateway/serverstate.h"
#include "net/tlsserver.h"

namespace vesk {

// Runs on the socket's executor, a strand of its own. A handshake in progress holds a unit of
// the cap, so silent peers cannot pile up sockets; at the cap the newcomer takes the unit of
// the connection that has waited longest for a request head, or failing that of the one
// whose answer has stalled longest (see ConnectionSlot), and is dropped at once, before any
// handshake work, only when no unit can be taken. A failed or timed-out handshake ends
// silently.
// `tls` is null in plain-HTTP mode.
awaitable<void> serve_connection(asio::ip::tcp::socket socket, ServerStatePtr state,
                                 TlsServerConfigPtr tls);

}  // namespace vesk
