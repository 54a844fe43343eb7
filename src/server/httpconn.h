// One accepted connection in the HTTP phase: keep-alive requests read one after another
// within the gateway's limits, each given to the router, or the WebSocket upgrade road.
// Malformed, oversized or slow requests get no answer: the connection is closed.
#pragma once

#include <chrono>
#include <cstddef>

#include "async/async.h"
#include "gateway/serverstate.h"
#include "net/bytestream.h"

namespace vesk {

// Every read of a connection goes through one buffer of this size, so bytes read past one
// request stay for the next request or for the WebSocket reader.
inline constexpr std::size_t kHttpReadBufferBytes = 8192;
// A request head, its terminating empty line included.
inline constexpr std::size_t kMaxRequestHeadBytes = 16384;
// Set aside for a request body before its bytes arrive; beyond it the body grows as they do.
inline constexpr std::size_t kBodyReserveBytes = 64 * 1024;
inline constexpr auto kFirstHeadLimit = std::chrono::seconds(15);
inline constexpr auto kLaterHeadLimit = std::chrono::seconds(75);
inline constexpr auto kRequestBodyLimit = std::chrono::seconds(30);  // from the body's start
// For the TLS closing alert and the FIN; a connection whose peer is gone skips it.
inline constexpr auto kGracefulShutdownLimit = std::chrono::seconds(5);
// An answer whose socket takes no byte for this long is abandoned and the connection closed,
// so peers that send requests and never read cannot hold their connections for ever (at the
// cap they give way sooner: kStalledWriterEvictAfter). Set before
// every answer; not for the WebSocket terminal, whose waits are its backpressure, and a
// handler that bounds its own writes (the file download) may lift it for its answer
// (ByteStream::set_write_stall_limit).
inline constexpr auto kAnswerWriteStall = std::chrono::seconds(30);

// Serves the connection to its end; every failure is handled inside. `slot` is the
// connection's unit of the connection cap: given back when the connection ends or is
// upgraded to a WebSocket. Runs on the stream's strand.
awaitable<void> handle_http_connection(ServerStatePtr state, ByteStreamPtr stream,
                                       ConnectionSlot slot);

}  // namespace vesk
