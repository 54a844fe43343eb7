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

}  // namespace
}  // namespace vesk::platform
