// WebSocket framing (RFC 6455) for both roles: the frame encoder, the incremental decoder that
// turns received bytes into whole messages and control events, and the failure type.
// Pure: no I/O. Masking keys come from the caller (the connection draws them from the
// operating system's random source). The handshake's accept key is in wskey.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk {

// Largest frame announced with a 64-bit length; longer ones are refused before their payload.
inline constexpr std::size_t kWsMaxFrameBytes = 4194304;
// Largest assembled size of a fragmented message after a non-final fragment.
inline constexpr std::size_t kWsMaxFragmentedBytes = 4194304;
// Largest payload sent in one data frame; longer data messages go out in pieces of this size.
inline constexpr std::size_t kWsFragmentBytes = 16384;
// Least buffer space offered to one socket read.
inline constexpr std::size_t kWsMinReadBytes = 16384;
// Largest payload of a close, ping or pong frame.
inline constexpr std::size_t kWsMaxControlPayload = 125;
// Two bytes, eight of extended length, four of masking key.
inline constexpr std::size_t kWsMaxHeaderBytes = 14;
inline constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

inline constexpr std::uint8_t kWsOpContinuation = 0;
inline constexpr std::uint8_t kWsOpText = 1;
inline constexpr std::uint8_t kWsOpBinary = 2;
inline constexpr std::uint8_t kWsOpClose = 8;
inline constexpr std::uint8_t kWsOpPing = 9;
inline constexpr std::uint8_t kWsOpPong = 10;

// The server (the gateway's terminal socket) never masks and refuses unmasked frames; the
// client (the relay tunnel) masks every frame and accepts both.
enum class WsRole : std::uint8_t { server, client };

// One whole message. The reader produces text (1) and binary (2) messages; senders may pass
// any opcode.
struct WsMessage {
    std::string payload;
    std::uint8_t opcode = kWsOpBinary;
};

// A WebSocket failure: this side already sent or received a Close; a broken frame rule
// (one of the decoder's texts); or an I/O error of the stream, including the connection's
// own "connection aborted" and "connection closed mid-frame".
class WsError {
public:
    enum class Kind : std::uint8_t { closed, protocol, io };

    static WsError closed() { return WsError(Kind::closed, {}, std::nullopt); }
    static WsError protocol(std::string text) { return WsError(Kind::protocol, std::move(text), std::nullopt); }
    static WsError io(Error error) { return WsError(Kind::io, {}, std::move(error)); }

    Kind kind() const { return kind_; }
    bool is_closed() const { return kind_ == Kind::closed; }
    // The protocol text; empty for the other kinds.
    const std::string& protocol_text() const { return text_; }
    // The system error of an I/O failure; null for the other kinds.
    const Error* io_error() const { return io_ ? &*io_ : nullptr; }

private:
    WsError(Kind kind, std::string text, std::optional<Error> io)
        : kind_(kind), text_(std::move(text)), io_(std::move(io)) {}
    Kind kind_;
    std::string text_;
    std::optional<Error> io_;
};

// "websocket closed", the protocol text, or the system error's own text.
std::string fmt_ws_error(const WsError& error);

using WsMaskKey = std::array<unsigned char, 4>;

// One frame: FIN as given, reserved bits 0, the shortest length form, and the payload XORed
// with `mask` when one is given (the MASK bit is set exactly then).
std::string encode_ws_frame(std::string_view payload, std::uint8_t opcode, const WsMaskKey* mask,
                            bool fin);

// How many frames a message takes: one for a control opcode (8 and above) or a payload of at
// most kWsFragmentBytes, else one per kWsFragmentBytes piece.
std::size_t ws_message_frame_count(std::size_t payload_size, std::uint8_t opcode);

// A whole message in one buffer: a single frame, or kWsFragmentBytes pieces of which the
// first carries `opcode`, the others continuation, and only the last FIN. `mask_keys` is
// empty (no masking) or holds one fresh key per frame (ws_message_frame_count of them).
std::string encode_ws_message(std::string_view payload, std::uint8_t opcode,
                              std::span<const WsMaskKey> mask_keys);

// The payload of a Close frame: the code alone, two bytes big-endian, no reason.
std::string ws_close_payload(std::uint16_t code);

// One step of the decoder.
struct WsFrameEvent {
    enum class Kind : std::uint8_t { need_more, message, close, ping, pong, error };
    Kind kind = Kind::need_more;
    std::size_t missing = 0;                  // need_more: bytes still missing, at least 1
    WsMessage message;                        // message; the payload of a ping or pong
    std::optional<std::uint16_t> close_code;  // close: the peer's code, when it sent one
    std::string error;                        // error: the protocol text
};

// Decodes frames from the bytes received so far. Fragmented messages are assembled across
// calls; control frames may come between their fragments. After an error or a Close the
// decoder is finished and gives that event again.
class WsFrameDecoder {
public:
    explicit WsFrameDecoder(WsRole role, std::string_view initial = {});

    // A write area of at least `size` bytes at the end of the buffer for the next read, then
    // the count actually filled.
    std::span<char> prepare(std::size_t size);
    void commit(std::size_t filled);
    void feed(std::string_view bytes);

    // The next complete message or control event, or need_more with the exact count of bytes
    // still missing for the frame in hand (counting only what is known: header first).
    WsFrameEvent next();

    // Refuses a data message (all its fragments together) of more than `bytes` with the
    // protocol error "message too large", as soon as a frame header says so. Unlimited at first.
    void set_message_limit(std::size_t bytes) { message_limit_ = bytes; }

    std::size_t buffered() const { return end_ - start_; }
    bool message_open() const { return open_; }

private:
    WsFrameEvent finish(WsFrameEvent event);

    WsRole role_;
    std::string buffer_;      // received bytes live in [start_, end_)
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool open_ = false;       // a fragmented message is being assembled
    std::uint8_t open_opcode_ = 0;
    std::string assembled_;
    std::size_t message_limit_ = static_cast<std::size_t>(-1);
    std::optional<WsFrameEvent> finished_;  // sticky error or close
};

}  // namespace vesk
