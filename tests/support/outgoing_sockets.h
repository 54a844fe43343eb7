// What the tests of the outgoing Asio sockets (platform/asiosocket.h) do alike on every system:
// new sockets of each kind, and connections on loopback told by their outcome. What a test
// checks of a socket's handle is the system's own and comes in as `check`.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/asiosocket.h"
#include "runtime/runtime.h"

namespace vesk::support {

inline platform::SocketAddress loopback_v4(std::uint16_t port) {
    platform::SocketAddress address = platform::ipv4_any(port);
    address.bytes[0] = 127;
    address.bytes[3] = 1;
    return address;
}

// A listener on 127.0.0.1 and a port there that refuses connections (bound a moment ago, while
// the listener already held its own port, and closed again).
struct LoopbackTargets {
    asio::io_context io;
    asio::ip::tcp::acceptor listener{io, {asio::ip::make_address("127.0.0.1"), 0}};
    platform::SocketAddress listening = loopback_v4(listener.local_endpoint().port());
    platform::SocketAddress refusing = loopback_v4(refusing_port(io));
    // What connect_outcome says of a connection to the listener.
    std::string listening_answer() const { return "port " + std::to_string(listening.port); }

private:
    static std::uint16_t refusing_port(asio::io_context& io) {
        asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
        return closed.local_endpoint().port();
    }
};

// `check(handle, kind)` for a new TCP and UDP socket of each family, kind "TCP IPv4" and so on.
// IPv6 is passed over on a host without it.
template <class Check>
void check_new_sockets(Runtime& rt, Check check) {
    for (const bool v6 : {false, true}) {
        const std::string family = v6 ? "IPv6" : "IPv4";
        auto tcp = platform::new_tcp_socket(rt.executor(), v6);
        auto udp = platform::new_udp_socket(rt.executor(), v6);
        if (v6 && (!tcp || !udp)) continue;
        ASSERT_TRUE(tcp.ok()) << tcp.error().text();
        ASSERT_TRUE(udp.ok()) << udp.error().text();
        check(tcp->native_handle(), "TCP " + family);
        check(udp->native_handle(), "UDP " + family);
    }
}

// The outcome of connect_first_answering over `addresses`: "port N" of the peer that answered,
// once `check(handle, "connected")` has seen the socket and TCP_NODELAY is found set on it;
// else the error's text.
template <class Check>
std::string connect_outcome(Runtime& rt, std::vector<platform::SocketAddress> addresses, Check check) {
    return rt.block_on([](std::vector<platform::SocketAddress> addresses, Check check) -> awaitable<std::string> {
        auto op = platform::connect_first_answering(std::move(addresses));
        auto socket = co_await std::move(op);
        if (!socket) co_return socket.error().text();
        check(socket->native_handle(), "connected");
        asio::ip::tcp::no_delay no_delay;
        socket->get_option(no_delay);
        EXPECT_TRUE(no_delay.value());
        co_return "port " + std::to_string(socket->remote_endpoint().port());
    }(std::move(addresses), std::move(check)));
}

}  // namespace vesk::support
