// Outgoing sockets for Asio: close-on-exec and non-blocking as the kernel reports them, for each
// family and both protocols, and the connection to the first address that answers on loopback.
#include "platform/asiosocket.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/runtime.h"
#include "support/serve_process.h"

namespace vesk::platform {
namespace {

// Whether a descriptor is close-on-exec and non-blocking.
void expect_flags(int fd, const std::string& what) {
    ASSERT_GE(fd, 0) << what;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << what;
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << what;
}

SocketAddress loopback(std::uint16_t port) {
    SocketAddress address = ipv4_any(port);
    address.bytes[0] = 127;
    address.bytes[3] = 1;
    return address;
}

class AsioSocket : public support::RuntimeTest {};

TEST_F(AsioSocket, EveryKindIsCloseOnExecAndNonBlocking) {
    for (const bool v6 : {false, true}) {
        const std::string family = v6 ? "IPv6" : "IPv4";
        auto tcp = new_tcp_socket(rt_->executor(), v6);
        auto udp = new_udp_socket(rt_->executor(), v6);
        if (v6 && (!tcp || !udp)) continue;  // a host without IPv6
        ASSERT_TRUE(tcp.ok()) << tcp.error().text();
        ASSERT_TRUE(udp.ok()) << udp.error().text();
        expect_flags(tcp->native_handle(), "TCP " + family);
        expect_flags(udp->native_handle(), "UDP " + family);
    }
}

TEST_F(AsioSocket, ConnectsToTheFirstAddressThatAnswers) {
    const std::uint16_t refusing = support::free_loopback_port();
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t listening = listener.local_endpoint().port();

    auto connect = [this](std::vector<SocketAddress> addresses) {
        return rt_->block_on([](std::vector<SocketAddress> addresses) -> awaitable<std::string> {
            auto op = connect_first_answering(std::move(addresses));
            auto socket = co_await std::move(op);
            if (!socket) co_return socket.error().text();
            expect_flags(socket->native_handle(), "connected");
            asio::ip::tcp::no_delay no_delay;
            socket->get_option(no_delay);
            EXPECT_TRUE(no_delay.value());
            co_return "port " + std::to_string(socket->remote_endpoint().port());
        }(std::move(addresses)));
    };
    EXPECT_EQ(connect({loopback(refusing), loopback(listening)}), "port " + std::to_string(listening));
    EXPECT_EQ(connect({loopback(refusing)}), "Connection refused (os error 111)");
    EXPECT_FALSE(connect({}).empty());
}

}  // namespace
}  // namespace vesk::platform
