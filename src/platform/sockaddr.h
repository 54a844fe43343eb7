// Conversions between SocketAddress and the system's socket address structures, which POSIX
// and Winsock lay out alike, and the addresses of a resolver's answer. For the socket modules
// of this folder only: it brings in the system's socket headers.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <vector>

#include "platform/net.h"

namespace vesk::platform {

// An AF_INET6 address as IPv6, anything else as IPv4.
SocketAddress from_sockaddr(const sockaddr* sa);
// Fills `storage` (zeroed first) and returns the length of the address in it.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage);

// The IPv4 and IPv6 addresses of a resolver's answer (addrinfo, or ADDRINFOW on Windows), in
// its order, every later duplicate dropped.
template <class AddressInfo>
std::vector<SocketAddress> addresses_of(const AddressInfo* found) {
    std::vector<SocketAddress> out;
    for (const AddressInfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        SocketAddress address = from_sockaddr(ai->ai_addr);
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    return out;
}

}  // namespace vesk::platform
