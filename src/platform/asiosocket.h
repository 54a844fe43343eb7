// Outgoing sockets for Asio whose descriptors the platform makes: close-on-exec and
// non-blocking from their first instant, then handed to Asio. Asio's own open leaves a socket
// inheritable, so a shell or tool started meanwhile would hold a copy of the connection (another
// phone's relay link, a push in flight) and keep it open after this process closes it.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The local IPv4 address the system would send from towards `target` (an IPv4 address text)
// and `port`, as text without a port: a UDP socket of new_udp_socket bound to 0.0.0.0:0 and
// connected there, which sends nothing, its own address read back. Short system calls on the
// calling thread, nothing waits on the network. None when a step fails (no route, a target
// that is no IPv4 address).
std::optional<std::string> udp_route_source(std::string_view target, std::uint16_t port);

// TCP to the first of `addresses` that answers, tried in their order, each on a new socket of
// new_tcp_socket, with TCP_NODELAY set on the one that answers. The socket belongs to the
// calling task's executor. Fails with the last connection error ("host not found" for no
// address at all); a cancelled task's cancellation is rethrown.
awaitable<Result<asio::ip::tcp::socket>> connect_first_answering(std::vector<SocketAddress> addresses);

// Waits until the listening socket has a connection to accept, or fails; the error, if any.
// (On Windows Asio waits for reading with a zero-byte receive, which a listening socket never
// completes: there the wait is on the socket's FD_ACCEPT event.)
awaitable<asio::error_code> wait_acceptable(asio::ip::tcp::acceptor& listener);

}  // namespace vesk::platform
