// TCP sockets with POSIX calls.
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sockaddr.h"

namespace vesk::platform {

namespace {

Error resolver_error(int code, int saved_errno) {
    if (code == EAI_SYSTEM) return Error::from_errno(saved_errno);
    return Error(std::string("failed to lookup address information: ") + ::gai_strerror(code));
}

void set_int_option(int fd, int level, int name, int value) {
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

std::string address_text(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
    return text;
}

Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const int saved_errno = errno;
    if (code != 0) return resolver_error(code, saved_errno);
    std::vector<SocketAddress> out = addresses_of(found);
    ::freeaddrinfo(found);
    if (out.empty()) return fail("no address for " + host);
    return out;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, kNoSocket);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Socket> open_listening_socket(const SocketAddress& address) {
    const int family = address.v6 ? AF_INET6 : AF_INET;
    Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!socket.is_open()) return Error::from_errno(errno);
    if (address.v6) set_int_option(socket.native(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
    if (int one = 1;
        ::setsockopt(socket.native(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return Error::from_errno(errno);
    }
    sockaddr_storage storage;
    const socklen_t length = to_sockaddr(address, storage);
    if (::bind(socket.native(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        return Error::from_errno(errno);
    }
    if (::listen(socket.native(), kListenBacklog) != 0) return Error::from_errno(errno);
    return socket;
}

Result<std::optional<Socket>> accept_connection(NativeSocket listener_fd) {
    for (;;) {
        const int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return std::optional<Socket>(Socket(fd));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
        return Error::from_errno(errno);
    }
}

void tune_accepted_socket(NativeSocket fd) {
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count()));
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()));
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

}  // namespace vesk::platform
