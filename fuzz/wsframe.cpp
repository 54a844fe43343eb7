// libFuzzer target for the WebSocket frame decoder, in both roles, on any bytes.
//
// The first input byte picks the role and the size of the pieces the rest is fed in. Checks,
// beyond "no crash": a need for more bytes is never zero; no message is larger than the
// limits allow; an error or a Close finishes the decoder for good; feeding the same bytes in
// other pieces gives the same events; every message decoded is re-encoded and decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/wsframe.h"

namespace {

using vesk::WsFrameDecoder;
using vesk::WsFrameEvent;
using Kind = WsFrameEvent::Kind;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Seen {
    Kind kind;
    std::uint8_t opcode;
    std::string payload;
    std::string error;
    int close_code;
    bool operator==(const Seen& o) const {
        return kind == o.kind && opcode == o.opcode && payload == o.payload && error == o.error &&
               close_code == o.close_code;
    }
};

// Decodes `bytes` fed `piece` at a time; the events up to the first error or Close.
std::vector<Seen> decode(vesk::WsRole role, std::string_view bytes, std::size_t piece) {
    WsFrameDecoder decoder(role);
    std::vector<Seen> seen;
    std::size_t at = 0;
    for (;;) {
        WsFrameEvent event = decoder.next();
        if (event.kind == Kind::need_more) {
            check(event.missing >= 1);
            if (at >= bytes.size()) return seen;
            const std::size_t n = std::min(piece, bytes.size() - at);
            decoder.feed(bytes.substr(at, n));
            at += n;
            continue;
        }
        if (event.kind == Kind::message) {
            check(event.message.opcode == vesk::kWsOpText || event.message.opcode == vesk::kWsOpBinary);
            check(event.message.payload.size() <= vesk::kWsMaxFragmentedBytes + vesk::kWsMaxFrameBytes);
            check(!decoder.message_open());
        }
        if (event.kind == Kind::ping || event.kind == Kind::pong) {
            check(event.message.payload.size() <= vesk::kWsMaxControlPayload);
        }
        seen.push_back({event.kind, event.message.opcode, event.message.payload, event.error,
                        event.close_code ? int{*event.close_code} : -1});
        if (event.kind == Kind::error || event.kind == Kind::close) {
            check(!event.error.empty() || event.kind == Kind::close);
            // Finished: the same event again, whatever comes next.
            decoder.feed("\x82\x00");
            const WsFrameEvent again = decoder.next();
            check(again.kind == event.kind && again.error == event.error);
            return seen;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto role = (data[0] & 1) ? vesk::WsRole::client : vesk::WsRole::server;
    const std::size_t piece = 1 + (data[0] >> 1);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::vector<Seen> in_pieces = decode(role, bytes, piece);
    const std::vector<Seen> whole = decode(role, bytes, bytes.size() + 1);
    check(in_pieces == whole);

    // Every message goes out again, unmasked and masked, and reads back the same.
    const vesk::WsMaskKey key{0xA5, 0x01, 0x7E, 0xC3};
    for (const Seen& s : whole) {
        if (s.kind != Kind::message) continue;
        const std::size_t frames = vesk::ws_message_frame_count(s.payload.size(), s.opcode);
        const std::vector<vesk::WsMaskKey> keys(frames, key);
        const std::string plain = vesk::encode_ws_message(s.payload, s.opcode, {});
        const std::string masked = vesk::encode_ws_message(s.payload, s.opcode, keys);
        const auto back_plain = decode(vesk::WsRole::client, plain, plain.size());
        const auto back_masked = decode(vesk::WsRole::server, masked, 7);
        check(back_plain.size() == 1 && back_plain[0] == s);
        check(back_masked.size() == 1 && back_masked[0] == s);
    }
    return 0;
}
