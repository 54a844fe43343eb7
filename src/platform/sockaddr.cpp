// Socket address conversions, the same code for POSIX and Winsock.
#include "platform/sockaddr.h"

#include <cstring>

namespace vesk::platform {

SocketAddress from_sockaddr(const sockaddr* sa) {
    SocketAddress out;
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        out.v6 = true;
        std::memcpy(out.bytes.data(), &in6.sin6_addr, 16);
        out.port = ntohs(in6.sin6_port);
        out.flow_info = in6.sin6_flowinfo;
        out.scope_id = in6.sin6_scope_id;
    } else {
        sockaddr_in in4;
        std::memcpy(&in4, sa, sizeof in4);
        std::memcpy(out.bytes.data(), &in4.sin_addr, 4);
        out.port = ntohs(in4.sin_port);
    }
    return out;
}

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    if (address.v6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
        in6.sin6_port = htons(address.port);
        in6.sin6_flowinfo = address.flow_info;
        in6.sin6_scope_id = address.scope_id;
        std::memcpy(&storage, &in6, sizeof in6);
        return sizeof in6;
    }
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    std::memcpy(&in4.sin_addr, address.bytes.data(), 4);
    in4.sin_port = htons(address.port);
    std::memcpy(&storage, &in4, sizeof in4);
    return sizeof in4;
}

}  // namespace vesk::platform
