// TCP sockets as the gateway needs them beyond what Asio gives portably: listening sockets
// made the way the server wants them, connections accepted close-on-exec (a terminal's shell
// must not inherit another phone's socket), their per-connection options, and the name lookup
// of the bind text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vesk::platform {

inline constexpr int kListenBacklog = 100;  // pending connections per listening socket
// TCP keep-alive on accepted connections: a phone that vanished without a word (radio gone,
// battery out) is found after idle + count * interval.
inline constexpr auto kKeepAliveIdle = std::chrono::seconds(60);
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(10);
inline constexpr int kKeepAliveProbes = 3;

// One IPv4 or IPv6 socket address. IPv4 uses the first 4 bytes of `bytes`.
struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;
    std::uint32_t flow_info = 0;  // IPv6 only
    std::uint32_t scope_id = 0;   // IPv6 only

    bool operator==(const SocketAddress&) const = default;
};

SocketAddress ipv4_any(std::uint16_t port);
SocketAddress ipv6_any(std::uint16_t port);
// 127.0.0.0/8, ::1, and IPv4-mapped 127.0.0.0/8 (::ffff:127.x.y.z).
bool is_loopback(const SocketAddress& address);
// "127.0.0.1", "::1" (no brackets, no port).
std::string address_text(const SocketAddress& address);

// The addresses of (`host`, `port`) from the system resolver, in its order, every later
// duplicate dropped. A literal address needs no lookup. Blocks: async callers run it on the
// blocking pool. A lookup failure is the resolver's text; no address at all is "no address
// for {host}" (ErrorKind::Other).
Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, std::uint16_t port);

// The system's socket handle: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};  // INVALID_SOCKET
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// An owned socket; closed when dropped unless released.
class Socket {
public:
    Socket() = default;
    explicit Socket(NativeSocket fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, kNoSocket)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    bool is_open() const { return fd_ != kNoSocket; }
    NativeSocket native() const { return fd_; }
    // Gives up ownership (to Asio, which then closes it).
    NativeSocket release() { return std::exchange(fd_, kNoSocket); }

private:
    NativeSocket fd_ = kNoSocket;
};

// A TCP socket of the address's family, close-on-exec and non-blocking, with SO_REUSEADDR
// (a restarted gateway binds at once while old connections linger in TIME_WAIT) and, for
// IPv6, IPV6_V6ONLY (so 0.0.0.0 and :: can be bound side by side; a failure to set it is
// ignored), bound and listening with kListenBacklog. On Windows, where SO_REUSEADDR would let
// another program bind the same port and take connections over, SO_EXCLUSIVEADDRUSE instead,
// and the handle is never inherited by a child.
Result<Socket> open_listening_socket(const SocketAddress& address);

// The next pending connection of a listening socket, close-on-exec and non-blocking from the
// start; none when there is none right now. Interrupted calls are retried.
Result<std::optional<Socket>> accept_connection(NativeSocket listener_fd);

// TCP_NODELAY and the keep-alive of kKeepAliveIdle / kKeepAliveInterval / kKeepAliveProbes on
// an accepted connection. Each failure is ignored: the connection works without them.
void tune_accepted_socket(NativeSocket fd);

}  // namespace vesk::platform
