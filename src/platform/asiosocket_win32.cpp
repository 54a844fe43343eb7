// Outgoing sockets made with WSA_FLAG_OVERLAPPED (Asio waits on them through its completion
// port) and WSA_FLAG_NO_HANDLE_INHERIT (no child started meanwhile holds a copy), so the
// handle is never inheritable, not even for an instant.
#include "platform/asiosocket_os.h"

#include "platform/asiosocket.h"

#include <asio/redirect_error.hpp>
#include <asio/windows/object_handle.hpp>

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

awaitable<asio::error_code> wait_acceptable(asio::ip::tcp::acceptor& listener) {
    const auto failed = [] { return asio::error_code(::WSAGetLastError(), asio::system_category()); };
    WSAEVENT event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT) co_return failed();
    asio::windows::object_handle waiter(listener.get_executor(), event);  // closes the event
    const SOCKET s = listener.native_handle();
    // A connection already pending signals the event at once.
    if (::WSAEventSelect(s, event, FD_ACCEPT) != 0) co_return failed();
    asio::error_code ec;
    co_await waiter.async_wait(asio::redirect_error(use_awaitable, ec));
    ::WSAEventSelect(s, nullptr, 0);  // the socket stays non-blocking
    co_return ec;
}

}  // namespace vesk::platform
