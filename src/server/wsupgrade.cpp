// The WebSocket hand-over: the switching answer, the connection, the terminal socket, and the
// graceful end of the stream.
#include "server/wsupgrade.h"

#include <chrono>

#include "async/clock.h"
#include "base/console.h"
#include "base/termtext.h"
#include "net/httpresponse.h"
#include "net/wsconn.h"
#include "net/wskey.h"
#include "server/wsterminal.h"

namespace vesk {

namespace {

// After the terminal socket has ended: time for the writer to put out what is queued (the
// Close among it) and shut the sending direction down.
constexpr auto kWsShutdownLimit = std::chrono::seconds(5);

}  // namespace

awaitable<UpgradeResult> upgrade_to_websocket(ServerStatePtr state, HttpRequest request,
                                              ByteStreamPtr stream, std::string buffered) {
    const std::string key = get_header(request.headers, "sec-websocket-key");
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " + websocket_accept_key(key) + "\r\n\r\n";
    // The stream's write is a coroutine that starts at the co_await: the bytes it views must
    // outlive that, so they are a named local, not a temporary.
    const std::string head = latin1_head_bytes(answer);
    auto write = stream->write_all(head);
    Result<void> written = co_await std::move(write);
    if (!written) {
        stream->close();
        co_return UpgradeResult::handled;
    }

    // From here the peer's reading paces the terminal's output.
    stream->set_write_stall_limit(std::nullopt);
    WsConnectionPtr conn = make_ws_connection(stream, std::move(buffered), WsRole::server);
    auto session = ws_terminal_session(state, std::move(request), conn);
    Result<void> ended = co_await std::move(session);
    if (ended) {
        auto shutdown = with_timeout(real_clock(), kWsShutdownLimit, ws_shutdown(conn));
        auto done = co_await std::move(shutdown);
        (void)done;
    } else {
        std_console().out("connection error: " + terminal_safe_text(ended.error().text()) + "\n");
    }
    stream->close();
    co_return UpgradeResult::handled;
}

}  // namespace vesk
