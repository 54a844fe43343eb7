// Outgoing sockets made with SOCK_CLOEXEC | SOCK_NONBLOCK.
#include "platform/asiosocket_os.h"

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

}  // namespace vesk::platform
