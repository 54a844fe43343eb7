// The phone's end of a WebSocket for tests: a blocking loopback socket that sends masked
// frames and reads the gateway's frames with a time limit, parsed on their own (not with the
// decoder under test). Also the gateway's end over a loopback pair, as a server-role
// WsConnection on a strand of a test's runtime.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "async/async.h"
#include "net/tlsserver.h"
#include "net/wsconn.h"

namespace vesk::support {

inline constexpr auto kWsPeerReadLimit = std::chrono::seconds(20);

struct WsPeerFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::string payload;  // unmasked
};

class WsPeer {
public:
    WsPeer() = default;
    explicit WsPeer(int fd) : fd_(fd) {}
    WsPeer(WsPeer&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
    WsPeer& operator=(WsPeer&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
            pending_ = std::move(other.pending_);
        }
        return *this;
    }
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;
    ~WsPeer() { close(); }

    // A TCP connection to 127.0.0.1:`port`; not connected() when that fails.
    static WsPeer connect(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return WsPeer();
        }
        return WsPeer(fd);
    }

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends the upgrade request for `target` and reads the answer's head; the head, or "" when
    // none came. Bytes after it stay for the frame reader.
    std::string handshake(std::string_view target, std::string_view extra_headers = "",
                          std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==") {
        std::string request = "GET " + std::string(target) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: " + std::string(key) + "\r\n" +
                              std::string(extra_headers) + "\r\n";
        if (!send_raw(request)) return "";
        const auto until = std::chrono::steady_clock::now() + kWsPeerReadLimit;
        for (;;) {
            const std::size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = pending_.substr(0, end + 4);
                pending_.erase(0, end + 4);
                return head;
            }
            if (!fill(until)) return "";
        }
    }

    bool send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One frame as a client sends it: masked with a fresh key.
    static std::string client_frame(std::string_view payload, std::uint8_t opcode, bool fin = true) {
        static thread_local std::mt19937 random(12345);
        std::string out;
        out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
        const std::size_t n = payload.size();
        if (n < 126) {
            out.push_back(static_cast<char>(0x80 | n));
        } else if (n < 65536) {
            out.push_back(static_cast<char>(0x80 | 126));
            out.push_back(static_cast<char>(n >> 8));
            out.push_back(static_cast<char>(n & 0xff));
        } else {
            out.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
        }
        char key[4];
        for (char& k : key) k = static_cast<char>(random() & 0xff);
        out.append(key, 4);
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
        return out;
    }
    bool send_frame(std::string_view payload, std::uint8_t opcode, bool fin = true) {
        return send_raw(client_frame(payload, opcode, fin));
    }
    bool send_text(std::string_view text) { return send_frame(text, 1); }
    bool send_binary(std::string_view bytes) { return send_frame(bytes, 2); }
    bool send_close(std::uint16_t code) {
        const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
        return send_frame(std::string_view(payload, 2), 8);
    }

    // The next frame; none when the stream ends or `limit` passes first.
    std::optional<WsPeerFrame> read_frame(std::chrono::milliseconds limit = kWsPeerReadLimit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto frame = take_frame()) return frame;
            if (!fill(until)) return std::nullopt;
        }
    }

    // The next whole data message (fragments joined) or control frame.
    std::optional<WsPeerFrame> read_message(std::chrono::milliseconds limit = kWsPeerReadLimit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::optional<WsPeerFrame> message;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            auto frame = read_frame(left.count() > 0 ? left : std::chrono::milliseconds(0));
            if (!frame) return std::nullopt;
            if (frame->opcode >= 8) return frame;
            if (!message) {
                message = std::move(frame);
            } else {
                message->payload += frame->payload;
                message->fin = frame->fin;
            }
            if (message->fin) return message;
        }
    }

    // Whether the gateway ended the stream within `limit` (bytes before the end are dropped).
    bool wait_closed(std::chrono::milliseconds limit = kWsPeerReadLimit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pending_.clear();
            if (!fill(until)) return !timed_out_;
        }
    }

    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // Reads what is there into pending_; false at the end of the stream or at `until`.
    bool fill(std::chrono::steady_clock::time_point until) {
        timed_out_ = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out_ = true;
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
    }

    std::optional<WsPeerFrame> take_frame() {
        if (pending_.size() < 2) return std::nullopt;
        const auto b0 = static_cast<unsigned char>(pending_[0]);
        const auto b1 = static_cast<unsigned char>(pending_[1]);
        std::size_t at = 2;
        std::uint64_t n = b1 & 0x7f;
        if (n >= 126) {
            const std::size_t ext = n == 126 ? 2 : 8;
            if (pending_.size() < at + ext) return std::nullopt;
            n = 0;
            for (std::size_t i = 0; i < ext; ++i) n = (n << 8) | static_cast<unsigned char>(pending_[at + i]);
            at += ext;
        }
        const bool masked = (b1 & 0x80) != 0;
        std::string key;
        if (masked) {
            if (pending_.size() < at + 4) return std::nullopt;
            key = pending_.substr(at, 4);
            at += 4;
        }
        if (pending_.size() < at + n) return std::nullopt;
        WsPeerFrame frame;
        frame.fin = (b0 & 0x80) != 0;
        frame.opcode = b0 & 0x0f;
        frame.masked = masked;
        frame.payload = pending_.substr(at, static_cast<std::size_t>(n));
        if (masked) {
            for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
        }
        pending_.erase(0, at + static_cast<std::size_t>(n));
        return frame;
    }

    int fd_ = -1;
    std::string pending_;
    bool timed_out_ = false;
};

// The close code of a Close frame's payload; none without one.
inline std::optional<std::uint16_t> ws_close_code(const WsPeerFrame& frame) {
    if (frame.opcode != 8 || frame.payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(frame.payload[0]) << 8) |
                                      static_cast<unsigned char>(frame.payload[1]));
}

// A loopback connection whose server end is a plain TCP byte stream on a new strand of
// `workers`, wrapped as a server-role WsConnection; the far end is the peer.
struct WsServerPair {
    ByteStreamPtr stream;
    WsConnectionPtr conn;
    WsPeer peer;
};
inline WsServerPair ws_server_pair(const Executor& workers, int peer_receive_buffer = 0) {
    using asio::ip::tcp;
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    WsServerPair pair;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer_receive_buffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &peer_receive_buffer, sizeof peer_receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(acceptor.local_endpoint().port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return pair;
    }
    pair.peer = WsPeer(fd);
    tcp::socket accepted = acceptor.accept();
    tcp::socket on_strand(asio::make_strand(workers), tcp::v4(), accepted.release());
    pair.stream = plain_tcp_stream(std::move(on_strand));
    pair.conn = make_ws_connection(pair.stream, {}, WsRole::server);
    return pair;
}

}  // namespace vesk::support
