#include "base/text.h"

#include <algorithm>
#include <cstring>

#include "base/unicode_lower.h"
#include "base/unicode_tables.h"

namespace vesk {

namespace {

enum class Step : std::uint8_t { Ok, Invalid, Incomplete };

struct Decoded {
    char32_t cp;
    std::uint32_t length;  // bytes consumed: the character, or the maximal invalid subpart
    Step step;
};

// One step of the UTF-8 decoder at `pos` (< text.size()). The accepted second-byte range
// depends on the lead byte (E0: A0..BF, ED: 80..9F, F0: 90..BF, F4: 80..8F), which rules out
// overlong forms, surrogates and values past U+10FFFF; a sequence that breaks off is invalid
// over the bytes read so far (its maximal subpart), or incomplete when the text ends first.
inline Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const std::size_t avail = text.size() - pos;
    const unsigned lead = p[0];
    if (lead < 0x80) return {lead, 1, Step::Ok};
    unsigned tail;
    char32_t cp;
    unsigned lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        tail = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        tail = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        else if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        tail = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        else if (lead == 0xF4) hi = 0x8F;
    } else {
        return {kReplacementChar, 1, Step::Invalid};
    }
    for (unsigned i = 1; i <= tail; ++i) {
        if (i >= avail) return {kReplacementChar, i, Step::Incomplete};
        const unsigned b = p[i];
        if (b < lo || b > hi) return {kReplacementChar, i, Step::Invalid};
        cp = (cp << 6) | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, tail + 1, Step::Ok};
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Index of the first byte >= 0x80 at or after `pos`, or text.size().
// Eight ASCII bytes start at `pos`.
inline bool ascii_word_at(const unsigned char* p, std::size_t n, std::size_t pos) {
    if (n - pos < 8) return false;
    std::uint64_t word;
    std::memcpy(&word, p + pos, 8);
    return !(word & kHighBits);
}

// The length of the well-formed sequence that starts with the non-ASCII byte p[0]; 0 when it
// is ill-formed or cut off. Checks what decode_at checks, without building the code point.
inline std::size_t well_formed_length(const unsigned char* p, std::size_t avail) {
    const unsigned lead = p[0];
    unsigned lo = 0x80, hi = 0xBF, tail;
    if (lead >= 0xC2 && lead <= 0xDF) {
        tail = 1;
    } else if ((lead & 0xF0) == 0xE0) {
        tail = 2;
        if (lead == 0xE0) lo = 0xA0;
        else if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        tail = 3;
        if (lead == 0xF0) lo = 0x90;
        else if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (avail <= tail) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    if (tail >= 2 && (p[2] & 0xC0) != 0x80) return 0;
    if (tail == 3 && (p[3] & 0xC0) != 0x80) return 0;
    return tail + 1;
}

inline std::size_t skip_ascii(std::string_view text, std::size_t pos) {
    const char* d = text.data();
    const std::size_t n = text.size();
    while (pos + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, d + pos, 8);
        if (word & kHighBits) break;
        pos += 8;
    }
    while (pos < n && static_cast<unsigned char>(d[pos]) < 0x80) ++pos;
    return pos;
}


}  // namespace

char32_t detail::utf8_next_multibyte(std::string_view text, std::size_t& pos) {
    const Decoded d = decode_at(text, pos);
    pos += d.length;
    return d.cp;
}

void append_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return;
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
    char buf[4];
    std::size_t n;
    if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    std::size_t run_start = 0;  // start of the valid bytes not yet copied
    std::size_t pos = 0;
    while (true) {
        pos = skip_ascii(bytes, pos);
        if (pos >= bytes.size()) break;
        const Decoded d = decode_at(bytes, pos);
        if (d.step != Step::Ok) {
            if (out.empty()) out.reserve(bytes.size() + 8);
            out.append(bytes.substr(run_start, pos - run_start));
            out.append(kReplacementUtf8);
            run_start = pos + d.length;
        }
        pos += d.length;
    }
    if (run_start == 0) return std::string(bytes);
    out.append(bytes.substr(run_start));
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t next = skip_ascii(text, pos);
        count += next - pos;
        pos = next;
        if (pos >= text.size()) return count;
        pos += decode_at(text, pos).length;
        ++count;
    }
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    while (n > 0 && pos < text.size()) {
        utf8_next(text, pos);
        --n;
    }
    return pos;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::string Utf8Fault::text() const {
    if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(index);
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
           std::to_string(index);
}

std::optional<Utf8Fault> utf8_validate(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t pos = 0;
    while (true) {
        pos = skip_ascii(bytes, pos);
        if (pos >= n) return std::nullopt;
        // Mixed text (CJK with ASCII punctuation and blanks): each character is checked where it
        // stands, back to the word-wise skip once eight ASCII bytes follow. The first sequence
        // that fails is decoded for its fault.
        while (pos < n) {
            if (p[pos] < 0x80) {
                ++pos;
                if (ascii_word_at(p, n, pos)) break;
                continue;
            }
            const std::size_t length = well_formed_length(p + pos, n - pos);
            if (length == 0) {
                const Decoded d = decode_at(bytes, pos);
                if (d.step == Step::Incomplete) return Utf8Fault{pos, 0, true};
                return Utf8Fault{pos, d.length, false};
            }
            pos += length;
        }
    }
}

bool is_python_space(char32_t cp) {
    if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || cp >= 0x1C;
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_unicode_white_space(char32_t cp) {
    if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
    return unicode::is_white_space(cp);
}

std::string_view unicode_trim(std::string_view text) {
    std::size_t pos = 0;
    std::size_t begin = text.size();
    std::size_t end = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t cp = utf8_next(text, pos);
        if (!is_unicode_white_space(cp)) {
            if (begin == text.size()) begin = at;
            end = pos;
        }
    }
    if (end == 0) return text.substr(text.size());
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> py_splitlines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t cp = utf8_next(text, pos);
        switch (cp) {
            case U'\r':
                lines.push_back(text.substr(start, at - start));
                if (pos < text.size() && text[pos] == '\n') ++pos;
                start = pos;
                break;
            case U'\n': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
            case 0x85: case 0x2028: case 0x2029:
                lines.push_back(text.substr(start, at - start));
                start = pos;
                break;
            default:
                break;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string_view slash_trim(std::string_view text) {
    const std::size_t begin = text.find_first_not_of('/');
    if (begin == std::string_view::npos) return text.substr(text.size());
    const std::size_t last = text.find_last_not_of('/');
    return text.substr(begin, last + 1 - begin);
}

bool is_numeric_category(char32_t cp) {
    if (cp < 0x80) return cp >= U'0' && cp <= U'9';
    return unicode::is_numeric(cp);
}

bool is_east_asian_wide(char32_t cp) {
    if (cp < 0x1100) return false;  // nothing below U+1100 is W or F (the generator checks)
    return unicode::is_wide(cp);
}

std::string utf16le_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    const auto unit = [&out](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::uint32_t cp = utf8_next(text, pos);
        if (cp < 0x10000) {
            unit(cp);
        } else {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

namespace {

// Whether the capital sigma at bytes [at, next) of `text` ends a word: Python's Final_Sigma,
// a cased character before it and none after it, case-ignorable characters passed over.
bool ends_a_word(std::string_view text, std::size_t at, std::size_t next) {
    // Backwards: step to the start of each earlier character (UTF-8 continuation bytes are
    // 10xxxxxx); a byte that is not part of a whole character reads as U+FFFD, which is
    // neither cased nor ignorable and so ends the walk.
    bool cased_before = false;
    std::size_t end = at;
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t pos = start;
        char32_t cp = utf8_next(text, pos);
        if (pos != end) cp = kReplacementChar;
        if (!unicode::is_case_ignorable(cp)) {
            cased_before = unicode::is_cased(cp);
            break;
        }
        end = start;
    }
    if (!cased_before) return false;
    std::size_t pos = next;
    while (pos < text.size()) {
        const char32_t cp = utf8_next(text, pos);
        if (!unicode::is_case_ignorable(cp)) return !unicode::is_cased(cp);
    }
    return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    // U+0130 is the one character whose lower case is two: "i" and U+0307.
    constexpr char32_t kCapitalIDot = 0x130;
    constexpr char32_t kCombiningDotAbove = 0x307;
    constexpr char32_t kCapitalSigma = 0x3A3;
    constexpr char32_t kFinalSigma = 0x3C2;
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii_lower(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t cp = utf8_next(text, pos);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
        } else if (cp == kCapitalIDot) {
            out.push_back('i');
            append_utf8(kCombiningDotAbove, out);
        } else if (cp == kCapitalSigma && ends_a_word(text, at, pos)) {
            append_utf8(kFinalSigma, out);
        } else {
            append_utf8(unicode::lower_simple(cp), out);
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

std::string lower_for_ascii_key(std::string_view text) {
    // The Kelvin sign U+212A in UTF-8; its lower case is "k".
    constexpr std::string_view kKelvin = "\xE2\x84\xAA";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == kKelvin[0] && text.substr(i, 3) == kKelvin) {
            out.push_back('k');
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace vesk
