// A real `vesk serve` in a child process for end-to-end tests: a private home and
// configuration folder, a free loopback port, its output captured in files and watched line
// by line, and raw loopback sockets to talk to it. Every gateway started here gets --host
// (or the caller's preset public_host), so no host discovery ever runs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_run.h"

namespace vesk::support {

// A port that was free on 127.0.0.1 a moment ago (the kernel's pick for port 0).
inline std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// A raw TCP connection to 127.0.0.1 (or ::1); with `receive_buffer`, its receive buffer is
// that small from the start (a peer that reads little fills it quickly).
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, bool v6 = false, int receive_buffer = 0) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        int rc = -1;
        if (v6) {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = in6addr_loopback;
            addr.sin6_port = htons(port);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(port);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        if (rc != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

    struct Received {
        std::string bytes;
        bool closed = false;  // the peer ended the stream (or reset it)
    };
    // Everything that arrives within `limit`, or until the peer closes.
    Received read_until_closed(std::chrono::milliseconds limit) {
        return read_until([](const std::string&) { return false; }, limit);
    }
    // Reads until `bytes` holds `count` occurrences of `marker`, the peer closes, or `limit`.
    Received read_until_count(std::string_view marker, std::size_t count,
                              std::chrono::milliseconds limit) {
        return read_until(
            [marker, count](const std::string& bytes) {
                std::size_t seen = 0;
                for (std::size_t at = bytes.find(marker); at != std::string::npos;
                     at = bytes.find(marker, at + 1)) {
                    ++seen;
                }
                return seen >= count;
            },
            limit);
    }

private:
    // Reads until `done(bytes so far)` holds (asked before every read), the peer closes, or
    // `limit` passes.
    template <class Done>
    Received read_until(Done done, std::chrono::milliseconds limit) {
        Received got;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done(got.bytes)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                got.closed = true;
                break;
            }
            got.bytes.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    int fd_ = -1;
};

// A `vesk serve` child on 127.0.0.1 with a free port (or `port`), in the home `home`. `extra`
// follows "serve --host 127.0.0.1 --port P" unless `preset_host` is set, in which case --host
// is left to the caller (who must have stored public_host or pass --host in `extra`).
class ServeProcess {
public:
    ServeProcess(const std::string& vesk, const std::filesystem::path& home,
                 std::vector<std::string> extra = {}, bool preset_host = false,
                 std::map<std::string, std::string> env_extra = {},
                 std::optional<std::uint16_t> port = std::nullopt)
        : port_(port ? *port : free_loopback_port()) {
        std::vector<std::string> args{"serve"};
        if (!preset_host) {
            args.push_back("--host");
            args.push_back("127.0.0.1");
        }
        args.push_back("--port");
        args.push_back(std::to_string(port_));
        args.insert(args.end(), extra.begin(), extra.end());
        auto env = private_home_env(home);
        for (auto& [k, v] : env_extra) env[k] = v;
        child_.emplace(vesk, args, env, home, "serve-" + std::to_string(port_));
    }

    std::uint16_t port() const { return port_; }
    ChildRun& child() { return *child_; }
    // Waits for the "vesk listening on" line.
    bool wait_listening() { return child_->wait_for_output("vesk listening on "); }
    std::string base_url(bool tls = true) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    std::uint16_t port_;
    std::optional<ChildRun> child_;
};

}  // namespace vesk::support
