// The server name a host text stands for, and connections by host name and port on loopback.
#include "net/tcpconnect.h"

#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "support/runtime.h"

namespace vesk {
namespace {

TEST(TlsServerNameOf, Table) {
    struct Case {
        const char* host;
        const char* want;  // "ip", "dns" or the error
    };
    const Case cases[] = {
        {"127.0.0.1", "ip"},        {"::1", "ip"},           {"push.example", "dns"}, {"push.example.", "dns"},
        {"localhost", "dns"},       {"a..b", "invalid dns name"}, {".a", "invalid dns name"},
        {"", "invalid dns name"},   {"1.2.3", "invalid dns name"}, {"a_b.example", "invalid dns name"},
    };
    for (const Case& c : cases) {
        auto name = tls_server_name_of(c.host);
        const std::string got = name ? (name->ip ? "ip" : "dns") : name.error().text();
        EXPECT_EQ(got, c.want) << c.host;
        if (name) {
            EXPECT_EQ(name->text, c.host);
        }
    }
}

class ConnectTcp : public support::RuntimeTest {};

TEST_F(ConnectTcp, ReachesAListenerAndNamesARefusal) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();
    auto reached = rt_->block_on([port]() -> awaitable<bool> {
        auto op = connect_tcp("127.0.0.1", port);
        auto socket = co_await std::move(op);
        co_return socket.ok() && socket->remote_endpoint().port() == port;
    }());
    EXPECT_TRUE(reached);
    listener.close();
    auto refused = rt_->block_on([port]() -> awaitable<std::string> {
        auto op = connect_tcp("127.0.0.1", port);
        auto socket = co_await std::move(op);
        co_return socket.ok() ? std::string("connected") : socket.error().text();
    }());
    EXPECT_NE(refused, "connected");
    EXPECT_FALSE(refused.empty());
}

}  // namespace
}  // namespace vesk
