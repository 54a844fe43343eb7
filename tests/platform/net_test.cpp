// Listening and accepted sockets as the gateway makes them, and the bind-text lookup: the
// descriptor flags and socket options read back from the kernel, duplicates dropped from
// the resolver's answers, and the loopback test.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "support/serve_process.h"

namespace vesk::platform {
namespace {

int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
    return value;
}

std::uint16_t bound_port(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

SocketAddress literal(const std::string& text, std::uint16_t port) {
    auto found = resolve_tcp(text, port);
    EXPECT_TRUE(found.ok()) << text;
    return found.ok() ? found->front() : SocketAddress{};
}

TEST(Net, LoopbackAddresses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true},  {"127.255.0.9", true}, {"::1", true},
        {"::ffff:127.0.0.2", true}, {"128.0.0.1", false}, {"0.0.0.0", false},
        {"::", false},        {"::2", false},        {"::ffff:10.0.0.1", false},
        {"192.0.2.1", false},
    };
    for (const auto& [text, loopback] : cases) {
        EXPECT_EQ(is_loopback(literal(text, 1)), loopback) << text;
        EXPECT_EQ(address_text(literal(text, 1)), text == "::ffff:127.0.0.2" ? "::ffff:127.0.0.2"
                                                                            : text);
    }
    EXPECT_FALSE(is_loopback(ipv4_any(1)));
    EXPECT_FALSE(is_loopback(ipv6_any(1)));
}

TEST(Net, ResolvingALiteralGivesItOnce) {
    auto v4 = resolve_tcp("127.0.0.1", 8443);
    ASSERT_TRUE(v4.ok());
    ASSERT_EQ(v4->size(), 1u);
    EXPECT_FALSE((*v4)[0].v6);
    EXPECT_EQ((*v4)[0].port, 8443);
    auto v6 = resolve_tcp("::1", 80);
    ASSERT_TRUE(v6.ok());
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_TRUE((*v6)[0].v6);
}

TEST(Net, ListeningSocketsAreCloseOnExecNonBlockingAndReusable) {
    for (bool v6 : {false, true}) {
        SocketAddress address = literal(v6 ? "::1" : "127.0.0.1", 0);
        auto opened = open_listening_socket(address);
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        const int fd = opened->native();
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
        if (v6) {
            EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
        }

        // A port in use is the system's error.
        address.port = bound_port(fd);
        auto again = open_listening_socket(address);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().text(), "Address already in use (os error 98)");
    }
}

TEST(Net, AcceptedConnectionsAreCloseOnExecAndTuned) {
    auto listener = open_listening_socket(literal("127.0.0.1", 0));
    ASSERT_TRUE(listener.ok());
    auto none = accept_connection(listener->native());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    support::RawConnection client(bound_port(listener->native()));
    ASSERT_TRUE(client.connected());
    std::optional<Socket> accepted;
    for (int i = 0; i < 1000 && !accepted; ++i) {
        auto next = accept_connection(listener->native());
        ASSERT_TRUE(next.ok());
        if (next->has_value()) accepted = std::move(**next);
        else ::usleep(1000);
    }
    ASSERT_TRUE(accepted);
    const int fd = accepted->native();
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    tune_accepted_socket(fd);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
}

}  // namespace
}  // namespace vesk::platform
