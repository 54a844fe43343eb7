// The portable part of the TCP sockets: addresses as plain values.
#include "platform/net.h"

#include <algorithm>

namespace vesk::platform {

SocketAddress ipv4_any(std::uint16_t port) {
    SocketAddress a;
    a.port = port;
    return a;
}

SocketAddress ipv6_any(std::uint16_t port) {
    SocketAddress a;
    a.v6 = true;
    a.port = port;
    return a;
}

bool is_loopback(const SocketAddress& address) {
    const auto& b = address.bytes;
    if (!address.v6) return b[0] == 127;
    static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
    if (b == kLoopback6) return true;
    const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                        b[10] == 0xff && b[11] == 0xff;
    return mapped && b[12] == 127;
}

}  // namespace vesk::platform
