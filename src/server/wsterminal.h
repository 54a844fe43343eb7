// The terminal socket: one phone terminal over one upgraded WebSocket connection. It reads
// the socket's query (session, cols, rows, workspace, layout), opens the terminal the session
// names (a tavro pane, a core terminal, the tavro client or the shell), applies the phone's
// input, resize and scroll messages until either side ends, and closes with 1000, or with
// 1011 after a terminal that could not start. Output runs the other way through the output
// queue and its pump (outqueue.h).
//
// Log lines on standard output, network text through terminal_safe_text:
//   "terminal open: session={} argv={}"      a terminal was made, before it starts
//   "terminal refused: {}"                   a core terminal that cannot be had (Close 1000)
//   "terminal resize: {}x{} (session={})"    a resize to a size other than the stored one
//   "terminal error: {}"                     a message that ends the socket, a refused pong
//   "terminal closed: session={}"            the socket's end after a terminal ran
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "async/async.h"
#include "base/result.h"
#include "gateway/serverstate.h"
#include "net/httpparse.h"
#include "net/wsconn.h"

namespace vesk {

inline constexpr std::uint16_t kWsCloseInternalError = 1011;
// The device the socket speaks for was revoked or has expired while it was open.
inline constexpr std::uint16_t kWsClosePolicyViolation = 1008;
// After that Close, the time the phone has to answer it before the connection is dropped.
inline constexpr auto kUnpairedCloseGrace = std::chrono::seconds(5);
// The workspace named by the socket is brought forward this long after the terminal opened,
// once the phone's tavro client is attached.
inline constexpr auto kWorkspaceFocusDelay = std::chrono::milliseconds(800);

// While it is open the socket re-checks that its device is still paired (devicewatch.h); once
// it is not, the socket sends {"t": "error", "m": "this device is no longer paired"}, closes
// with 1008, and its terminal ends as on any other close.
//
// Runs the socket to its end on the connection's strand (it receives there). An error only
// when no terminal was chosen at all: a `cols` or `rows` that is not an integer
// ("ValueError(...)"), or a layout file that could not be written ("OSError(...)"); nothing
// was sent on the socket then. Every other ending is normal, the Close sent (or found sent).
awaitable<Result<void>> ws_terminal_session(ServerStatePtr state, HttpRequest request,
                                            WsConnectionPtr conn);

// The first value of `key` as Python's int() reads it; empty or absent gives `fallback`. The
// error text is "ValueError(<repr of the message>)".
Result<std::int64_t> query_int(const HttpRequest& request, std::string_view key, std::int64_t fallback);

}  // namespace vesk
