// Outgoing sockets for Asio: close-on-exec and non-blocking as the kernel reports them, for each
// family and both protocols, and the connection to the first address that answers on loopback.
#include "platform/asiosocket.h"

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "support/outgoing_sockets.h"
#include "support/runtime.h"

namespace vesk::platform {
namespace {

// Whether a descriptor is close-on-exec and non-blocking.
void expect_flags(int fd, const std::string& what) {
    ASSERT_GE(fd, 0) << what;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << what;
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << what;
}

class AsioSocket : public support::RuntimeTest {};

TEST_F(AsioSocket, EveryKindIsCloseOnExecAndNonBlocking) { support::check_new_sockets(*rt_, expect_flags); }

TEST_F(AsioSocket, ConnectsToTheFirstAddressThatAnswers) {
    const support::LoopbackTargets at;
    auto connect = [this](std::vector<SocketAddress> addresses) {
        return support::connect_outcome(*rt_, std::move(addresses), expect_flags);
    };
    EXPECT_EQ(connect({at.refusing, at.listening}), at.listening_answer());
    EXPECT_EQ(connect({at.refusing}), "Connection refused (os error 111)");
    EXPECT_FALSE(connect({}).empty());
}

}  // namespace
}  // namespace vesk::platform
