// TCP sockets with Winsock.
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

// TCP_KEEPCNT, which the compiler's headers do not name.
constexpr int kTcpKeepCount = 16;

// Winsock is started once for the process (Asio starts it too; the count is the system's).
void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        (void)::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

Error last_socket_error() { return windows_error(static_cast<unsigned long>(::WSAGetLastError())); }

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

int to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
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

void set_int_option(SOCKET s, int level, int name, int value) {
    (void)::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// Non-blocking, and never inherited by a child (a terminal's shell must not hold another
// phone's connection).
Result<void> prepare(SOCKET s) {
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) return last_socket_error();
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) return last_windows_error();
    return {};
}

}  // namespace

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

std::string address_text(const SocketAddress& address) {
    ensure_winsock();
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, const_cast<std::uint8_t*>(address.bytes.data()), text,
                sizeof text);
    return text;
}

Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, std::uint16_t port) {
    ensure_winsock();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    ADDRINFOW* found = nullptr;
    const std::wstring node = to_wide(host);
    const std::wstring service = std::to_wstring(port);
    const int code = ::GetAddrInfoW(node.c_str(), service.c_str(), &hints, &found);
    if (code != 0) return windows_error(static_cast<unsigned long>(code));
    std::vector<SocketAddress> out;
    for (const ADDRINFOW* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        SocketAddress address = from_sockaddr(ai->ai_addr);
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    ::FreeAddrInfoW(found);
    if (out.empty()) return fail("no address for " + host);
    return out;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ != kNoSocket) ::closesocket(fd_);
        fd_ = std::exchange(other.fd_, kNoSocket);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ != kNoSocket) ::closesocket(fd_);
}

Result<Socket> open_listening_socket(const SocketAddress& address) {
    ensure_winsock();
    const int family = address.v6 ? AF_INET6 : AF_INET;
    Socket socket(::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!socket.is_open()) return last_socket_error();
    TRY(prepare(socket.native()));
    if (address.v6) set_int_option(socket.native(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
    if (int one = 1; ::setsockopt(socket.native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                  reinterpret_cast<const char*>(&one), sizeof one) != 0)
        return last_socket_error();
    sockaddr_storage storage;
    const int length = to_sockaddr(address, storage);
    if (::bind(socket.native(), reinterpret_cast<const sockaddr*>(&storage), length) != 0)
        return last_socket_error();
    if (::listen(socket.native(), kListenBacklog) != 0) return last_socket_error();
    return socket;
}

Result<std::optional<Socket>> accept_connection(NativeSocket listener_fd) {
    for (;;) {
        const SOCKET s = ::accept(listener_fd, nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            Socket accepted(s);
            TRY(prepare(accepted.native()));
            return std::optional<Socket>(std::move(accepted));
        }
        const int err = ::WSAGetLastError();
        if (err == WSAEINTR) continue;
        if (err == WSAEWOULDBLOCK) return std::optional<Socket>();
        return windows_error(static_cast<unsigned long>(err));
    }
}

void tune_accepted_socket(NativeSocket fd) {
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    // Idle time and interval in milliseconds; the probe count where the system takes one
    // (Windows 10 1703 and later; elsewhere its own ten).
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(kKeepAliveIdle.count() * 1000);
    values.keepaliveinterval = static_cast<ULONG>(kKeepAliveInterval.count() * 1000);
    DWORD returned = 0;
    (void)::WSAIoctl(fd, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    set_int_option(fd, IPPROTO_TCP, kTcpKeepCount, kKeepAliveProbes);
}

}  // namespace vesk::platform
