// TCP sockets with Winsock.
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <mutex>

#include "platform/sockaddr.h"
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
    std::vector<SocketAddress> out = addresses_of(found);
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
    const socklen_t length = to_sockaddr(address, storage);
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
