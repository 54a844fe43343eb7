// One open WebSocket connection over a ByteStream, in the server role (the phone's terminal
// socket, made by the HTTP loop after its 101 answer) or the client role (the relay tunnel,
// made by the relay client after its handshake).
//
// Sending: any number of tasks, on any strand or thread, may send at once. Every send is one
// command on a queue; one writer task per connection, running on the stream's strand, puts
// the bytes on the wire in queue order, so the frames of one message are never split by
// another. Commands that are waiting together go out in one write.
//
// Write-ahead: a send returns as soon as its bytes are queued while the queue holds at most
// kWsWriteAheadBytes not yet written (its own included); beyond that it waits until the writer
// has written them and returns the writer's outcome. A sender thus runs ahead of the socket by
// a bounded amount instead of waiting for two task switches per message, and a slow peer
// still slows every sender down. A write failure stops the writer; the sends after it fail
// with "connection aborted".
//
// Receiving: one receive at a time (callers take turns), from a task on the stream's strand
// (spawn_on(conn->executor(), ...) or the task that owns the stream). It answers pings itself.
//
// Dropping the last WsConnectionPtr stops the writer: it still writes what was queued (for
// at most 5 s), then lets go of the stream, which closes when its last holder lets go of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/async.h"
#include "base/result.h"
#include "net/bytestream.h"
#include "net/wsframe.h"
#include "net/wskey.h"

namespace vesk {

// Bytes a sender may have queued ahead of the socket before its send waits for the write.
inline constexpr std::size_t kWsWriteAheadBytes = 256 * 1024;

// The outcome of a send: success or the failure.
class [[nodiscard]] WsSendResult {
public:
    WsSendResult() = default;
    WsSendResult(WsError error) : error_(std::move(error)) {}
    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const WsError& error() const { return *error_; }

private:
    std::optional<WsError> error_;
};

// The peer's Close ended the stream.
struct WsEnd {};
// One receive: a whole text or binary message, the end, or a failure.
using WsRecvResult = std::variant<WsMessage, WsEnd, WsError>;

// The writer's queue item. `reply`, when the sender waits, gets the outcome; a reply dropped
// unanswered means "connection aborted" to the sender.
struct WsWriterCommand {
    enum class Kind : std::uint8_t {
        write,     // write `bytes` whole
        shutdown,  // shut the sending direction down (TLS closing alert, FIN), then stop
    };
    Kind kind = Kind::write;
    std::string bytes;
    std::optional<HandoffSender<Result<void>>> reply;
};

class WsConnection;
using WsConnectionPtr = std::shared_ptr<WsConnection>;

// Makes the connection and starts its writer task on the stream's strand. `buffered`: bytes
// already read past the handshake; the reader sees them first.
WsConnectionPtr make_ws_connection(ByteStreamPtr stream, std::string buffered, WsRole role);

// Queues encoded frames as one write; within the write-ahead it returns at once, else it waits
// for the writer's outcome. A stopped writer, or one that drops the command, gives
// "connection aborted".
awaitable<Result<void>> ws_write_frame_bytes(WsConnectionPtr conn, std::string bytes);

// Closed (nothing queued) once a Close was sent or received; otherwise the message encoded as
// one buffer (16384-byte fragments for longer data messages, masked in the client role) and
// written through ws_write_frame_bytes; its failure is the I/O variant.
awaitable<WsSendResult> ws_send_message(WsConnectionPtr conn, std::string payload,
                                        std::uint8_t opcode);
awaitable<WsSendResult> ws_send_text(WsConnectionPtr conn, std::string text);

// Sends one Close frame carrying `code`, unless a Close was already sent or received (then
// nothing). Two callers at once still send exactly one. Never reports a failure.
awaitable<void> ws_send_close(WsConnectionPtr conn, std::uint16_t code);

// The same, looking only at Closes sent: after the peer's Close it still answers with one.
awaitable<void> ws_send_close_unless_sent(WsConnectionPtr conn, std::uint16_t code);

// Shuts the connection down at once, from any thread, without a Close frame: later sends fail
// with "websocket closed", and the stream is aborted (shut down both ways, then closed) on its
// strand, which ends the reader and the writer.
void ws_abort(const WsConnectionPtr& conn);

// Has the writer shut the sending direction down and stop; later sends fail with "connection
// aborted". The caller bounds the wait.
awaitable<Result<void>> ws_shutdown(WsConnectionPtr conn);

// Closes the stream at once, on the connection's strand (any thread may call this): a
// receive that waits fails, and so does everything after. For a peer that does not answer.
void ws_close_stream(WsConnectionPtr conn);

// The next whole data message, the end (the peer's Close: the closed flag and the peer's code
// are set, no Close is sent back from here), or a failure: a protocol error, "connection
// closed mid-frame" at the end of the stream, a read error, or the failure of a pong.
awaitable<WsRecvResult> ws_recv_message(WsConnectionPtr conn);

// The relay client's reader: receives until an end or an error and hands each result to
// `deliver`, which may wait (for room in the taker's queue: the socket is not read meanwhile,
// so TCP holds the relay back) and returns false once nobody takes results any more (the task
// then stops and the result in hand is dropped). A data message over `max_message` bytes ends
// reading with the protocol error "message too large". Run it on the connection's strand.
using WsDeliver = std::function<awaitable<bool>(WsRecvResult)>;
awaitable<void> ws_client_reader_task(WsConnectionPtr conn, std::size_t max_message, WsDeliver deliver);

class WsConnection {
public:
    struct Shared;  // internals: the stream, the writer queue, the reader state, the flags

    WsConnection(std::shared_ptr<Shared> shared, Executor executor, WsRole role);
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    WsRole role() const { return role_; }
    // The stream's strand: the strand to receive on.
    const Executor& executor() const { return executor_; }
    // Set once this side sent a Close or received one.
    bool closed() const;
    // Set once this side sent a Close.
    bool close_sent() const;
    // The code of the peer's Close, when it sent one with a code.
    std::optional<std::uint16_t> peer_close_code() const;

    // For the send and receive operations above.
    Shared& shared() const { return *shared_; }

private:
    std::shared_ptr<Shared> shared_;
    Executor executor_;
    WsRole role_;
};

}  // namespace vesk
