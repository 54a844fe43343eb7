// The per-connection task.
#include "server/serveconn.h"

#include <asio/post.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "server/httpconn.h"

namespace vesk {

namespace {

// How a newcomer that takes this connection's unit of the cap closes it: on the connection's
// strand, whatever the connection is doing then (its TLS handshake, waiting for a head). The
// stream is known from the start of the handshake on; a close asked for before that closes it
// as soon as it is there.
struct EvictTarget {
    explicit EvictTarget(Executor strand) : strand(std::move(strand)) {}
    Executor strand;
    std::weak_ptr<ByteStream> stream;  // touched on the strand only, like `evicted`
    bool evicted = false;

    void attach(const ByteStreamPtr& s) {
        stream = s;
        if (evicted) s->close();
    }
    static ConnectionSlot::Evict closer(const std::shared_ptr<EvictTarget>& target) {
        return [target] {
            asio::post(target->strand, [target] {
                target->evicted = true;
                if (auto s = target->stream.lock()) s->close();
            });
        };
    }
};

}  // namespace

awaitable<void> serve_connection(asio::ip::tcp::socket socket, ServerStatePtr state,
                                 TlsServerConfigPtr tls) {
    auto target = std::make_shared<EvictTarget>(socket.get_executor());
    std::optional<ConnectionSlot> slot =
        ConnectionSlot::acquire(state, EvictTarget::closer(target));
    if (!slot) {
        asio::error_code ignored;
        socket.close(ignored);
        co_return;
    }
    ByteStreamPtr stream;
    if (tls) {
        auto handshake = tls_accept(std::move(tls), std::move(socket),
                                    [target](const ByteStreamPtr& s) { target->attach(s); });
        auto accepted = co_await std::move(handshake);
        if (!accepted) co_return;
        stream = accepted.release_value();
    } else {
        stream = plain_tcp_stream(std::move(socket));
        target->attach(stream);
    }
    slot->watch_writes(stream->write_progress());
    auto serving = handle_http_connection(std::move(state), std::move(stream), std::move(*slot));
    co_await std::move(serving);
}

}  // namespace vesk
