// Outgoing sockets made with SOCK_CLOEXEC | SOCK_NONBLOCK, and the wait for a connection to
// accept.
#include "platform/asiosocket_os.h"

#include "platform/asiosocket.h"

#include <asio/redirect_error.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace vesk::platform {

Result<Socket> new_uninherited_socket(bool v6, bool datagram) {
    const int type = datagram ? SOCK_DGRAM : SOCK_STREAM;
    const int protocol = datagram ? IPPROTO_UDP : IPPROTO_TCP;
    Socket socket(::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
    if (!socket.is_open()) return Error::from_errno(errno);
    return socket;
}

awaitable<asio::error_code> wait_acceptable(asio::ip::tcp::acceptor& listener) {
    asio::error_code ec;
    co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read, asio::redirect_error(use_awaitable, ec));
    co_return ec;
}

}  // namespace vesk::platform
