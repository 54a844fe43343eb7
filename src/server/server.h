// The listening side of the gateway: the TLS configuration and one listening socket per
// address of the bind text, the start-up line, and one accept loop per socket, each handing
// every connection to a task of its own on a strand of its own.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "async/async.h"
#include "base/result.h"
#include "gateway/serverstate.h"
#include "net/tlsserver.h"
#include "platform/net.h"

namespace vesk {

// After a failed accept, so a lasting failure (no free descriptors) cannot spin the loop.
inline constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);

struct StartedServer {
    TlsServerConfigPtr tls;  // null in plain-HTTP mode
    std::vector<asio::ip::tcp::acceptor> listeners;  // in address order, on the workers
};

// The addresses to listen on: 0.0.0.0 then :: for an empty bind text, else the resolver's
// answers (looked up on the blocking pool) without duplicates.
awaitable<Result<std::vector<platform::SocketAddress>>> listen_addresses(std::string bind,
                                                                         std::uint16_t port);

// TLS set-up (or none with --insecure) and the listening sockets. Plain HTTP is refused unless
// every address the bind text resolves to is a loopback address. Listening failures are
// "cannot listen on {bind or "every address"} port {port}" with the cause; sockets already
// opened are closed again.
awaitable<Result<StartedServer>> start_server(ServerStatePtr state);

// Prints "vesk listening on ..." and runs the accept loops; completes when all of them have
// ended. Dropping it aborts them, which closes the listening sockets.
awaitable<void> run_server(ServerStatePtr state, StartedServer server);

// Never completes by itself. Accept errors print "accept error: {}" and pause.
awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, ServerStatePtr state,
                            TlsServerConfigPtr tls);

}  // namespace vesk
