// One client connection's byte stream, whatever carries it: a plain TCP socket or TLS over
// one. Everything above the per-connection task (the HTTP loop, the response writers, the
// WebSocket reader and writer) works on this interface only.
//
// Threading: every stream belongs to one strand (`executor()`); all its operations are
// started from tasks running on that strand. At most one read and one write may be pending
// at the same time (the WebSocket reader and writer use the stream side by side).
// Writes are not buffered, so there is nothing to flush.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "async/async.h"
#include "base/result.h"

namespace vesk {

class WriteProgress;  // net/writeprogress.h

class ByteStream {
public:
    virtual ~ByteStream() = default;
    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // The strand this stream's operations and the tasks using them run on.
    virtual Executor executor() const = 0;

    // Reads at least one byte into `into`; 0 means the peer ended the stream (for TLS also
    // a peer that closed the socket without the closing alert).
    virtual awaitable<Result<std::size_t>> read_some(char* into, std::size_t size) = 0;

    // Writes all of `bytes`, or fails. The operation starts when it is awaited, so `bytes` (like
    // `into` above) must stay alive until then: never pass a temporary.
    virtual awaitable<Result<void>> write_all(std::string_view bytes) = 0;

    // With a limit, a write fails (and the stream is closed) once the socket has taken no
    // byte for that long; without one (the default) a write waits as long as the peer makes
    // it. The HTTP phase of a connection sets one, so a peer that never reads cannot hold a
    // connection; a WebSocket lifts it, since there the wait is the wanted backpressure.
    virtual void set_write_stall_limit(std::optional<std::chrono::nanoseconds> limit) = 0;

    // How this stream's writes move, readable from any thread; the same record for the
    // stream's whole life.
    virtual std::shared_ptr<const WriteProgress> write_progress() const = 0;

    // Graceful end of the sending side: the TLS closing alert, then the TCP FIN. The caller
    // bounds the wait. Fails at once, sending nothing, once the peer is known to be gone: a
    // read or write has failed (a reset, a broken pipe, a dead TLS session) or the stream
    // was closed. Nothing could reach the peer then, and the socket itself may not take
    // another write.
    virtual awaitable<Result<void>> shutdown() = 0;

    // Closes the socket at once; pending operations end with an error. Idempotent.
    virtual void close() = 0;

    // Shuts the socket down both ways, then closes it: no closing alert, no wait. The peer
    // sees the end at once even if another process holds a copy of the descriptor, which a
    // close alone leaves open. Pending operations end with an error. Idempotent.
    virtual void abort() = 0;
};

using ByteStreamPtr = std::shared_ptr<ByteStream>;

}  // namespace vesk
