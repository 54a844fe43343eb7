#include "terminal/paneline.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/termtext.h"
#include "base/text.h"

namespace vesk {

namespace {

constexpr std::uint8_t kSkipped = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

constexpr std::array<std::uint8_t, 256> make_frame_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kSkipped;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    table['='] = kPad;
    return table;
}
constexpr auto kFrameTable = make_frame_table();

}  // namespace

namespace {

enum class FrameDecode { Ok, Bad, NotPlain };

// Whether a byte of a frame text leaves the quick road: a control character (no JSON text holds
// one unescaped), a backslash (an escape) or a byte beyond ASCII (whose UTF-8 the JSON reader
// judges).
bool not_plain(unsigned char c) { return c < 0x20 || c == '\\' || c >= 0x80; }

// With `plain`, a text holding a byte that is not_plain answers NotPlain, so the caller takes
// the general road instead: such a line may not be JSON at all, and is then skipped, never
// judged as a frame.
template <bool plain>
FrameDecode decode_frame_into(std::string_view text, std::string& out) {
    out.resize(text.size() / 4 * 3 + 3);
    char* o = out.data();
    std::uint32_t group = 0;
    std::size_t symbols = 0;
    std::size_t pads = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    // Whole groups of four symbols, the common case, go at once.
    while (symbols % 4 == 0 && pads == 0 && i + 4 <= n) {
        const std::uint32_t a = kFrameTable[in[i]], b = kFrameTable[in[i + 1]], c = kFrameTable[in[i + 2]],
                            d = kFrameTable[in[i + 3]];
        if ((a | b | c | d) >= 64) break;
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>((v >> 8) & 0xFF);
        o[2] = static_cast<char>(v & 0xFF);
        o += 3;
        i += 4;
        symbols += 4;
    }
    for (; i < n; ++i) {
        const std::uint8_t v = kFrameTable[in[i]];
        if (v < 64) {
            if (pads != 0) {  // "=" may only close the text
                if (plain && std::any_of(in + i, in + n, not_plain)) return FrameDecode::NotPlain;
                return FrameDecode::Bad;
            }
            group = (group << 6) | v;
            if ((++symbols & 3) == 0) {
                *o++ = static_cast<char>(group >> 16);
                *o++ = static_cast<char>((group >> 8) & 0xFF);
                *o++ = static_cast<char>(group & 0xFF);
                group = 0;
            }
        } else if (v == kPad) {
            ++pads;
        } else if (plain && not_plain(in[i])) {
            return FrameDecode::NotPlain;
        }
    }
    const std::size_t rest = symbols & 3;
    if (pads > 2 || (symbols + pads) % 4 != 0 || rest == 1) return FrameDecode::Bad;
    // The bits of the last symbol past the bytes it completes must be zero (canonical form).
    if (rest == 2) {
        if ((group & 0xF) != 0) return FrameDecode::Bad;
        *o++ = static_cast<char>(group >> 4);
    } else if (rest == 3) {
        if ((group & 0x3) != 0) return FrameDecode::Bad;
        *o++ = static_cast<char>((group >> 10) & 0xFF);
        *o++ = static_cast<char>((group >> 2) & 0xFF);
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return FrameDecode::Ok;
}

}  // namespace

std::optional<std::string> decode_frame_bytes(std::string_view text) {
    std::string out;
    if (decode_frame_into<false>(text, out) != FrameDecode::Ok) return std::nullopt;
    return out;
}

namespace {

std::string reason_text(const Json* reason) {
    if (!reason || reason->is_null() || (reason->is_boolean() && !reason->get<bool>())) return "";
    if (reason->is_string()) return reason->get_ref<const std::string&>();
    return json_dumps(*reason, JsonDumpOptions{",", ":", false});
}

}  // namespace

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The line every frame of tavro's has: the frame text, read without building a document, when
// the line is exactly {"type":"terminal.frame","bytes":"<text>"} with JSON white space after.
// The decoder sends a text with escapes or control characters back to the general road.
std::optional<std::string_view> plain_frame_text(std::string_view line) {
    constexpr std::string_view kHead = "{\"type\":\"terminal.frame\",\"bytes\":\"";
    if (line.substr(0, kHead.size()) != kHead) return std::nullopt;
    std::string_view rest = line.substr(kHead.size());
    const std::size_t quote = rest.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    std::string_view text = rest.substr(0, quote);
    std::string_view tail = rest.substr(quote);
    if (tail.substr(0, 2) != "\"}") return std::nullopt;
    for (char c : tail.substr(2)) {
        if (!is_json_space(c)) return std::nullopt;
    }
    return text;
}

}  // namespace

PaneLine parse_pane_line(std::string_view line) {
    PaneLine out;
    if (auto text = plain_frame_text(line)) {
        switch (decode_frame_into<true>(*text, out.data)) {
            case FrameDecode::Ok:
                if (!out.data.empty()) out.kind = PaneLine::Kind::Frame;
                return out;
            case FrameDecode::Bad:
                out.data.clear();
                out.kind = PaneLine::Kind::End;
                return out;
            case FrameDecode::NotPlain:
                out.data.clear();
                break;
        }
    }
    auto parsed = parse_json_document(line);
    if (parsed.index() != 0) return out;  // not JSON: skipped
    const Json& value = std::get<0>(parsed);
    if (!value.is_object()) {
        out.kind = PaneLine::Kind::End;
        return out;
    }
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return out;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "terminal.frame") {
        auto bytes = value.find("bytes");
        if (bytes == value.end() || !bytes->is_string()) return out;
        auto decoded = decode_frame_bytes(bytes->get_ref<const std::string&>());
        if (!decoded) {
            out.kind = PaneLine::Kind::End;
            return out;
        }
        if (decoded->empty()) return out;
        out.kind = PaneLine::Kind::Frame;
        out.data = std::move(*decoded);
        return out;
    }
    if (kind == "terminal.closed") {
        auto reason = value.find("reason");
        out.kind = PaneLine::Kind::Closed;
        out.data = reason_text(reason == value.end() ? nullptr : &*reason);
        return out;
    }
    return out;
}

std::optional<std::string> pane_stderr_text(std::string_view raw_line) {
    std::string text = utf8_lossy(raw_line);
    std::string_view trimmed = unicode_trim(text);
    constexpr std::string_view kPrefix = "tavro: ";
    if (trimmed.size() >= kPrefix.size() && trimmed.substr(0, kPrefix.size()) == kPrefix) {
        trimmed.remove_prefix(kPrefix.size());
    }
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> pane_final_message(std::string_view reason,
                                              const std::vector<std::string>& stderr_tail,
                                              bool output_seen, std::string_view pane_id) {
    const std::string pane = terminal_safe_text(pane_id);
    if (reason.find("taken over") != std::string_view::npos) return std::string("这个窗格已在另一台设备上打开。");
    bool not_found = reason.find("not found") != std::string_view::npos;
    for (const auto& line : stderr_tail) {
        if (line.find("not found") != std::string::npos) not_found = true;
    }
    if (not_found) return "找不到窗格 " + pane + "，可能已经关闭。";
    if (stderr_tail.empty() || output_seen) {
        if (reason.empty() || reason == "detached") return std::nullopt;
        return "窗格已断开：" + std::string(reason);
    }
    return "打不开窗格 " + pane + "：" + stderr_tail.back();
}

std::string pane_final_line(std::string_view message) {
    std::string line = "\r\n\x1b[2m";
    line.append(message);
    line.append("\x1b[0m\r\n");
    return line;
}

}  // namespace vesk
