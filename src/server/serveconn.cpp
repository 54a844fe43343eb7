// The per-connection task.
#include "server/serveconn.h"

#include <optional>
#include <utility>

#include "server/httpconn.h"

namespace vesk {

awaitable<void> serve_connection(asio::ip::tcp::socket socket, ServerStatePtr state,
                                 TlsServerConfigPtr tls) {
    std::optional<ConnectionSlot> slot = ConnectionSlot::acquire(state);
    if (!slot) {
        asio::error_code ignored;
        socket.close(ignored);
        co_return;
    }
    ByteStreamPtr stream;
    if (tls) {
        auto handshake = tls_accept(std::move(tls), std::move(socket));
        auto accepted = co_await std::move(handshake);
        if (!accepted) co_return;
        stream = accepted.release_value();
    } else {
        stream = plain_tcp_stream(std::move(socket));
    }
    auto serving = handle_http_connection(std::move(state), std::move(stream), std::move(*slot));
    co_await std::move(serving);
}

}  // namespace vesk
