// Outgoing sockets for Asio whose descriptors the platform makes: close-on-exec and
// non-blocking from their first instant, then handed to Asio. Asio's own open leaves a socket
// inheritable, so a shell or tool started meanwhile would hold a copy of the connection (another
// phone's relay link, a push in flight) and keep it open after this process closes it.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <vector>

#include "async/async.h"
#include "base/result.h"
#include "platform/net.h"

namespace vesk::platform {

// The Asio endpoint of a resolved address.
asio::ip::tcp::endpoint tcp_endpoint_of(const SocketAddress& address);

// An unconnected socket of the family (IPv6 when `v6`) that belongs to `ex`.
Result<asio::ip::tcp::socket> new_tcp_socket(const Executor& ex, bool v6);
Result<asio::ip::udp::socket> new_udp_socket(const Executor& ex, bool v6);

// TCP to the first of `addresses` that answers, tried in their order, each on a new socket of
// new_tcp_socket, with TCP_NODELAY set on the one that answers. The socket belongs to the
// calling task's executor. Fails with the last connection error ("host not found" for no
// address at all); a cancelled task's cancellation is rethrown.
awaitable<Result<asio::ip::tcp::socket>> connect_first_answering(std::vector<SocketAddress> addresses);

}  // namespace vesk::platform
