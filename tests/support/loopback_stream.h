// A real TCP connection on 127.0.0.1 for code that writes to a ByteStream: the server end is
// the gateway's plain TCP stream on a strand of the runtime, the client end a blocking socket
// the test reads what was sent from. Also a reader of one HTTP/1.1 answer off the client end.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async/async.h"
#include "net/bytestream.h"
#include "net/tlsserver.h"

namespace vesk::support {

// Client reads give up after this long, so a test that expects bytes never hangs.
inline constexpr auto kLoopbackReadLimit = std::chrono::seconds(20);

class LoopbackStream {
public:
    // Connects a fresh pair; the server end's strand is made from `workers` (a runtime's
    // executor).
    explicit LoopbackStream(const Executor& workers) : client_(client_context_) {
        using asio::ip::tcp;
        tcp::acceptor acceptor(client_context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client_.connect(acceptor.local_endpoint());
        // Accepted straight onto the strand (Winsock has no release of a socket from its
        // context to hand it to another).
        strand_ = asio::make_strand(workers);
        tcp::socket on_strand(strand_);
        acceptor.accept(on_strand);
        server_ = plain_tcp_stream(std::move(on_strand));
#if defined(_WIN32)
        // Winsock takes the limit in milliseconds.
        const DWORD limit = static_cast<DWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kLoopbackReadLimit).count());
        ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO,
                     reinterpret_cast<const char*>(&limit), sizeof limit);
#else
        timeval limit{};
        limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kLoopbackReadLimit).count();
        ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
    }
    LoopbackStream(const LoopbackStream&) = delete;
    LoopbackStream& operator=(const LoopbackStream&) = delete;
    ~LoopbackStream() { close_server(); }

    ByteStream& server() { return *server_; }
    const Executor& strand() const { return strand_; }

    // Starts `task` on the server end's strand; the client end may be read while it runs.
    template <class T>
    std::future<T> start(awaitable<T> task) {
        return asio::co_spawn(strand_, std::move(task), asio::use_future);
    }
    // Runs `task` on the server end's strand and waits for its value.
    template <class T>
    T run(awaitable<T> task) {
        return start(std::move(task)).get();
    }

    // Closes the server end (on its strand), so the client sees the end of the stream.
    void close_server() {
        if (!server_) return;
        ByteStreamPtr stream = std::move(server_);
        asio::co_spawn(
            strand_,
            [stream]() -> awaitable<void> {
                stream->close();
                co_return;
            },
            asio::use_future)
            .get();
    }

    // Bytes sent by the client end to the server end.
    void client_write(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

    // Whatever arrives at the client end until the server end is closed (or the read limit).
    std::string client_read_to_end() {
        std::string out = std::move(pending_);
        pending_.clear();
        char buffer[16384];
        for (;;) {
            asio::error_code ec;
            const std::size_t n = client_.read_some(asio::buffer(buffer), ec);
            if (ec) break;
            out.append(buffer, n);
        }
        return out;
    }

    // Reads at least up to and including `marker`; what follows stays for the next read.
    std::optional<std::string> client_read_through(std::string_view marker) {
        char buffer[16384];
        for (;;) {
            const std::size_t at = pending_.find(marker);
            if (at != std::string::npos) {
                std::string out = pending_.substr(0, at + marker.size());
                pending_.erase(0, at + marker.size());
                return out;
            }
            asio::error_code ec;
            const std::size_t n = client_.read_some(asio::buffer(buffer), ec);
            if (ec) return std::nullopt;
            pending_.append(buffer, n);
        }
    }

    // Exactly `count` more bytes, or none when the stream ends first.
    std::optional<std::string> client_read_exactly(std::size_t count) {
        char buffer[16384];
        while (pending_.size() < count) {
            asio::error_code ec;
            const std::size_t n = client_.read_some(asio::buffer(buffer), ec);
            if (ec) return std::nullopt;
            pending_.append(buffer, n);
        }
        std::string out = pending_.substr(0, count);
        pending_.erase(0, count);
        return out;
    }

private:
    asio::io_context client_context_;  // never run: the client end is used with blocking calls
    asio::ip::tcp::socket client_;
    Executor strand_;
    ByteStreamPtr server_;
    std::string pending_;
};

// One HTTP/1.1 answer as the client end received it.
struct HttpAnswerSeen {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string head;                                          // the raw head, empty line included
    std::string body;

    // The value of the first header of that name (compared exactly); none when absent.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return std::nullopt;
    }
};

// Reads one answer: the head, then as many body bytes as its Content-Length says (none when
// `head_only`, as for an answer to HEAD). A failure of the test, and none, when it cannot.
inline std::optional<HttpAnswerSeen> read_http_answer(LoopbackStream& link, bool head_only = false) {
    auto head = link.client_read_through("\r\n\r\n");
    if (!head) {
        ADD_FAILURE() << "no complete answer head";
        return std::nullopt;
    }
    HttpAnswerSeen answer;
    answer.head = *head;
    std::string_view rest(*head);
    rest.remove_suffix(4);
    std::size_t end = rest.find("\r\n");
    answer.status_line = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    std::size_t length = 0;
    while (!rest.empty()) {
        end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) {
            ADD_FAILURE() << "malformed header line: " << line;
            return std::nullopt;
        }
        answer.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(line.substr(colon + 2)));
        if (line.substr(0, colon) == "Content-Length") {
            length = std::stoull(std::string(line.substr(colon + 2)));
        }
    }
    if (head_only) return answer;
    auto body = link.client_read_exactly(length);
    if (!body) {
        ADD_FAILURE() << "the body ended before its " << length << " bytes";
        return std::nullopt;
    }
    answer.body = std::move(*body);
    return answer;
}

}  // namespace vesk::support
