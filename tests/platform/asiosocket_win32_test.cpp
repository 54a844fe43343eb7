// Outgoing sockets for Asio on Windows: no handle inheritable, for each family and both
// protocols, and the connection to the first address that answers on loopback.
#include <winsock2.h>
#include <windows.h>

#include <asio/io_context.hpp>

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/asiosocket.h"
#include "support/outgoing_sockets.h"
#include "support/runtime.h"

namespace vesk::platform {
namespace {

// Whether a child started with handle inheritance would get a copy of the socket.
bool inheritable(SOCKET s) {
    DWORD flags = 0;
    EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags)) << ::GetLastError();
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

void expect_uninheritable(SOCKET s, const std::string& what) { EXPECT_FALSE(inheritable(s)) << what; }

class AsioSocket : public support::RuntimeTest {};

TEST_F(AsioSocket, NoKindIsInheritable) {
    support::check_new_sockets(*rt_, expect_uninheritable);
    // What these sockets are made instead of: Asio's own open, shown for comparison.
    asio::io_context io;
    asio::ip::tcp::socket own(io);
    own.open(asio::ip::tcp::v4());
    std::cout << "Asio's own open: "
              << (inheritable(own.native_handle()) ? "inheritable" : "not inheritable") << "\n";
}

TEST_F(AsioSocket, ConnectsToTheFirstAddressThatAnswers) {
    const support::LoopbackTargets at;
    auto connect = [this](std::vector<SocketAddress> addresses) {
        return support::connect_outcome(*rt_, std::move(addresses), expect_uninheritable);
    };
    EXPECT_EQ(connect({at.refusing, at.listening}), at.listening_answer());
    const std::string refused = connect({at.refusing});
    EXPECT_FALSE(refused.empty());
    EXPECT_NE(refused.rfind("port ", 0), 0u) << refused;
    std::cout << "refused: " << refused << "\n";
    EXPECT_FALSE(connect({}).empty());
}

// The route probe of host discovery, aimed at loopback only: the source address of the route
// is read back and nothing is sent to the target.
TEST(UdpRoute, TheSourceTowardsLoopbackIsLoopbackAndNothingIsSent) {
    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    // A listener at the target: the probe must leave it empty.
    SOCKET listener = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int size = sizeof at;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
    const std::uint16_t port = ntohs(at.sin_port);

    EXPECT_EQ(udp_route_source("127.0.0.1", port), "127.0.0.1");
    EXPECT_EQ(udp_route_source("127.0.0.1", port), "127.0.0.1") << "a second probe the same";
    EXPECT_EQ(udp_route_source("not an address", port), std::nullopt);
    EXPECT_EQ(udp_route_source("::1", port), std::nullopt) << "IPv4 only";

    u_long pending = 1;
    DWORD timeout_ms = 300;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
    char buf[16];
    EXPECT_EQ(::recv(listener, buf, sizeof buf, 0), SOCKET_ERROR) << "a datagram reached the target";
    EXPECT_EQ(::WSAGetLastError(), WSAETIMEDOUT);
    ASSERT_EQ(::ioctlsocket(listener, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0u);
    ::closesocket(listener);
    ::WSACleanup();
}

}  // namespace
}  // namespace vesk::platform
