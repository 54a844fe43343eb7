#include "net/wsframe.h"

#include <cstring>

namespace vesk {

namespace {

constexpr unsigned char kFinBit = 0x80;
constexpr unsigned char kMaskBit = 0x80;
constexpr unsigned char kOpcodeBits = 0x0F;
constexpr unsigned char kLengthBits = 0x7F;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;
constexpr std::size_t kMaxLength7 = 125;
constexpr std::size_t kMaxLength16 = 65535;

bool is_control(std::uint8_t opcode) { return opcode >= kWsOpClose; }

std::size_t header_size(std::size_t payload_size, bool masked) {
    std::size_t size = 2;
    if (payload_size > kMaxLength16) {
        size += 8;
    } else if (payload_size > kMaxLength7) {
        size += 2;
    }
    return size + (masked ? 4 : 0);
}

// Writes one frame at `out` (room for its header and payload already there); returns the end.
char* write_frame(char* out, std::string_view payload, std::uint8_t opcode, const WsMaskKey* mask,
                  bool fin) {
    auto* p = reinterpret_cast<unsigned char*>(out);
    *p++ = static_cast<unsigned char>((opcode & kOpcodeBits) | (fin ? kFinBit : 0));
    const unsigned char mask_bit = mask ? kMaskBit : 0;
    const std::uint64_t n = payload.size();
    if (n <= kMaxLength7) {
        *p++ = static_cast<unsigned char>(n) | mask_bit;
    } else if (n <= kMaxLength16) {
        *p++ = kLength16 | mask_bit;
        *p++ = static_cast<unsigned char>(n >> 8);
        *p++ = static_cast<unsigned char>(n);
    } else {
        *p++ = kLength64 | mask_bit;
        for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<unsigned char>(n >> shift);
    }
    if (!mask) {
        if (n != 0) std::memcpy(p, payload.data(), n);
        return reinterpret_cast<char*>(p + n);
    }
    std::memcpy(p, mask->data(), 4);
    p += 4;
    const auto* src = reinterpret_cast<const unsigned char*>(payload.data());
    for (std::uint64_t i = 0; i < n; ++i) p[i] = src[i] ^ (*mask)[i & 3];
    return reinterpret_cast<char*>(p + n);
}

// XORs `n` bytes in place with the 4-byte key, four at a time.
void unmask(char* data, std::size_t n, const unsigned char* key) {
    auto* p = reinterpret_cast<unsigned char*>(data);
    std::uint32_t word;
    std::memcpy(&word, key, 4);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint32_t chunk;
        std::memcpy(&chunk, p + i, 4);
        chunk ^= word;
        std::memcpy(p + i, &chunk, 4);
    }
    for (; i < n; ++i) p[i] ^= key[i & 3];
}

WsFrameEvent need_more(std::size_t missing) {
    WsFrameEvent event;
    event.kind = WsFrameEvent::Kind::need_more;
    event.missing = missing;
    return event;
}

WsFrameEvent protocol_error(std::string text) {
    WsFrameEvent event;
    event.kind = WsFrameEvent::Kind::error;
    event.error = std::move(text);
    return event;
}

}  // namespace

std::string fmt_ws_error(const WsError& error) {
    switch (error.kind()) {
        case WsError::Kind::closed: return "websocket closed";
        case WsError::Kind::protocol: return error.protocol_text();
        case WsError::Kind::io: return error.io_error()->text();
    }
    return {};
}

std::string encode_ws_frame(std::string_view payload, std::uint8_t opcode, const WsMaskKey* mask,
                            bool fin) {
    std::string out(header_size(payload.size(), mask != nullptr) + payload.size(), '\0');
    write_frame(out.data(), payload, opcode, mask, fin);
    return out;
}

std::size_t ws_message_frame_count(std::size_t payload_size, std::uint8_t opcode) {
    if (is_control(opcode) || payload_size <= kWsFragmentBytes) return 1;
    return (payload_size + kWsFragmentBytes - 1) / kWsFragmentBytes;
}

std::string encode_ws_message(std::string_view payload, std::uint8_t opcode,
                              std::span<const WsMaskKey> mask_keys) {
    const std::size_t frames = ws_message_frame_count(payload.size(), opcode);
    const bool masked = !mask_keys.empty();
    if (frames == 1) return encode_ws_frame(payload, opcode, masked ? &mask_keys[0] : nullptr, true);

    // Every piece but the last is full, so each header has the 16-bit length form.
    const std::size_t last = payload.size() - (frames - 1) * kWsFragmentBytes;
    const std::size_t total = (frames - 1) * header_size(kWsFragmentBytes, masked) +
                              header_size(last, masked) + payload.size();
    std::string out(total, '\0');
    char* p = out.data();
    for (std::size_t i = 0; i < frames; ++i) {
        const std::string_view piece = payload.substr(i * kWsFragmentBytes, kWsFragmentBytes);
        const std::uint8_t op = i == 0 ? opcode : kWsOpContinuation;
        p = write_frame(p, piece, op, masked ? &mask_keys[i] : nullptr, i + 1 == frames);
    }
    return out;
}

std::string ws_close_payload(std::uint16_t code) {
    std::string out(2, '\0');
    out[0] = static_cast<char>(code >> 8);
    out[1] = static_cast<char>(code & 0xFF);
    return out;
}

WsFrameDecoder::WsFrameDecoder(WsRole role, std::string_view initial) : role_(role) { feed(initial); }

std::span<char> WsFrameDecoder::prepare(std::size_t size) {
    // Move the unread bytes to the front when the free room at the end is short, and grow
    // only when even that is not enough.
    if (buffer_.size() - end_ < size) {
        if (start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (buffer_.size() - end_ < size) buffer_.resize(end_ + size);
    }
    return {buffer_.data() + end_, buffer_.size() - end_};
}

void WsFrameDecoder::commit(std::size_t filled) { end_ = std::min(buffer_.size(), end_ + filled); }

void WsFrameDecoder::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

WsFrameEvent WsFrameDecoder::finish(WsFrameEvent event) {
    finished_ = event;
    return event;
}

WsFrameEvent WsFrameDecoder::next() {
    if (finished_) return *finished_;
    for (;;) {
        const std::size_t have = end_ - start_;
        if (have < 2) return need_more(2 - have);
        const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
        const bool fin = (h[0] & kFinBit) != 0;
        const std::uint8_t opcode = h[0] & kOpcodeBits;
        const bool masked = (h[1] & kMaskBit) != 0;
        const std::uint8_t code = h[1] & kLengthBits;
        if (role_ == WsRole::server && !masked) return finish(protocol_error("client frames must be masked"));

        std::size_t header = 2;
        std::uint64_t length = code;
        if (code == kLength16) {
            header = 4;
            if (have < header) return need_more(header - have);
            length = (std::uint64_t{h[2]} << 8) | h[3];
        } else if (code == kLength64) {
            header = 10;
            if (have < header) return need_more(header - have);
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | h[2 + i];
            if (length > kWsMaxFrameBytes) return finish(protocol_error("frame too large"));
        }
        // Control frames stand alone and are short (RFC 6455 section 5.5); checked as soon as
        // the header is known, so a huge "ping" is never buffered.
        if (is_control(opcode) && opcode <= kWsOpPong) {
            if (!fin) return finish(protocol_error("fragmented control frame"));
            if (length > kWsMaxControlPayload) return finish(protocol_error("control frame too large"));
        }
        if (!is_control(opcode) && message_limit_ != static_cast<std::size_t>(-1)) {
            const std::uint64_t before = open_ && opcode == kWsOpContinuation ? assembled_.size() : 0;
            if (length > message_limit_ || before + length > message_limit_) {
                return finish(protocol_error("message too large"));
            }
        }
        const std::size_t key_at = header;
        if (masked) header += 4;
        const std::size_t frame = header + static_cast<std::size_t>(length);
        if (have < frame) return need_more(frame - have);

        char* payload = buffer_.data() + start_ + header;
        const std::size_t n = static_cast<std::size_t>(length);
        if (masked) unmask(payload, n, h + key_at);
        const std::string_view bytes(payload, n);
        start_ += frame;
        if (start_ == end_) start_ = end_ = 0;

        switch (opcode) {
            case kWsOpText:
            case kWsOpBinary:
            case kWsOpContinuation: {
                if (opcode != kWsOpContinuation) {
                    if (open_) return finish(protocol_error("interleaved fragmented messages"));
                    if (fin) {
                        WsFrameEvent event;
                        event.kind = WsFrameEvent::Kind::message;
                        event.message.opcode = opcode;
                        event.message.payload.assign(bytes);
                        return event;
                    }
                    open_ = true;
                    open_opcode_ = opcode;
                    assembled_.assign(bytes);
                } else {
                    if (!open_) return finish(protocol_error("continuation without start frame"));
                    assembled_.append(bytes);
                }
                if (fin) {
                    WsFrameEvent event;
                    event.kind = WsFrameEvent::Kind::message;
                    event.message.opcode = open_opcode_;
                    event.message.payload = std::move(assembled_);
                    assembled_.clear();
                    open_ = false;
                    return event;
                }
                if (assembled_.size() > kWsMaxFragmentedBytes) {
                    return finish(protocol_error("fragmented message too large"));
                }
                continue;
            }
            case kWsOpClose: {
                WsFrameEvent event;
                event.kind = WsFrameEvent::Kind::close;
                if (n >= 2) {
                    const auto* c = reinterpret_cast<const unsigned char*>(payload);
                    event.close_code = static_cast<std::uint16_t>((c[0] << 8) | c[1]);
                }
                return finish(std::move(event));
            }
            case kWsOpPing:
            case kWsOpPong: {
                WsFrameEvent event;
                event.kind = opcode == kWsOpPing ? WsFrameEvent::Kind::ping : WsFrameEvent::Kind::pong;
                event.message.opcode = opcode;
                event.message.payload.assign(bytes);
                return event;
            }
            default:
                return finish(protocol_error("unsupported opcode " + std::to_string(opcode)));
        }
    }
}

}  // namespace vesk
