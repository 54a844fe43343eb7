// Outgoing sockets made with WSA_FLAG_OVERLAPPED (Asio waits on them through its completion
// port) and WSA_FLAG_NO_HANDLE_INHERIT (no child started meanwhile holds a copy), so the
// handle is never inheritable, not even for an instant.
#include "platform/asiosocket_os.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

#include "platform/widetext_win32.h"

namespace vesk::platform {

Result<Socket> new_uninherited_socket(bool v6, bool datagram) {
    // Asio starts Winsock for each program that includes it; this module does not rely on that.
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        (void)::WSAStartup(MAKEWORD(2, 2), &data);
    });
    const int type = datagram ? SOCK_DGRAM : SOCK_STREAM;
    const int protocol = datagram ? IPPROTO_UDP : IPPROTO_TCP;
    Socket socket(::WSASocketW(v6 ? AF_INET6 : AF_INET, type, protocol, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!socket.is_open()) return windows_error(static_cast<unsigned long>(::WSAGetLastError()));
    return socket;
}

}  // namespace vesk::platform
