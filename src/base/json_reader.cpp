// The JSON reader: accepts what Python 3.11's json.loads accepts for a str, and fails where it
// fails, with the same description and position.
//
// The reader works on the UTF-8 bytes. All the structure of a document is ASCII, and an invalid
// UTF-8 sequence never swallows an ASCII byte, so reading the bytes gives the verdict Python
// gives for the text after lossy decoding (each invalid sequence one U+FFFD). Positions are
// counted in characters only when an error is reported.
//
// Where the value model is narrower than Python's:
// - an integer that does not fit 64 bits (unsigned from 0 up, signed below 0) is read as the
//   nearest float, infinity past the float range (Python keeps the exact integer);
// - a lone surrogate escape (\ud800 without its low half, or a lone low half) is read as U+FFFD
//   (Python keeps a lone surrogate, which UTF-8 cannot hold);
// - nesting deeper than kJsonMaxDepth arrays and objects is a syntax error (Python parses it up
//   to its recursion limit).
//
// The reader keeps its own stack of open containers, so it never recurses. Objects keep
// insertion order; a key given twice keeps the later value in the place of the first, as a
// Python dict does. Finding a key in an ordered object is a linear search, so objects larger
// than kIndexedObjectSize get a hash index while they are read.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace vesk {

namespace {

// Entries of an object from which duplicate keys are found through a hash index.
constexpr std::size_t kIndexedObjectSize = 32;
// A decimal exponent beyond this magnitude is out of every float's range; larger ones are
// clamped while they are read so that the arithmetic cannot overflow.
constexpr long kExponentClamp = 100000;

// Bytes a string copies without a second look: ASCII other than controls, quote and backslash.
constexpr std::array<bool, 256> make_string_plain() {
    std::array<bool, 256> t{};
    for (unsigned b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\';
    return t;
}
constexpr auto kStringPlain = make_string_plain();

constexpr std::array<bool, 256> make_json_space() {
    std::array<bool, 256> t{};
    t[' '] = t['\t'] = t['\n'] = t['\r'] = true;
    return t;
}
constexpr auto kJsonSpace = make_json_space();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The float nearest to the decimal number text[0..n) (sign, digits, optional fraction and
// exponent), with overflow to infinity and underflow to zero, as Python's float() gives them.
double decimal_to_double(const char* text, std::size_t n) {
    double value = 0.0;
    const auto r = std::from_chars(text, text + n, value);
    if (r.ec != std::errc::result_out_of_range) return value;
    // Out of range: either beyond the largest float or below the smallest subnormal. Tell them
    // apart by the decimal exponent of the first significant digit; the two ranges lie hundreds
    // of orders apart, so a rough figure is enough.
    const bool negative = n > 0 && text[0] == '-';
    std::size_t i = negative ? 1 : 0;
    long first_digit_exp = 0;
    bool seen_nonzero = false;
    long int_digits = 0;
    for (; i < n && is_ascii_digit(text[i]); ++i) {
        if (seen_nonzero || text[i] != '0') {
            seen_nonzero = true;
            ++int_digits;
        }
    }
    if (seen_nonzero) {
        first_digit_exp = int_digits - 1;
    } else if (i < n && text[i] == '.') {
        long zeros = 0;
        for (++i; i < n && text[i] == '0'; ++i) ++zeros;
        first_digit_exp = -zeros - 1;
    }
    while (i < n && text[i] != 'e' && text[i] != 'E') ++i;
    if (i < n) {
        ++i;
        bool exp_negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        long e = 0;
        for (; i < n && is_ascii_digit(text[i]); ++i) e = std::min(kExponentClamp, e * 10 + (text[i] - '0'));
        first_digit_exp += exp_negative ? -e : e;
    }
    const double magnitude = first_digit_exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text), p_(text.data()), n_(text.size()) {}

    std::variant<Json, JsonSyntaxError> read_document() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
            fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
            return error();
        }
        skip_space();
        Json value;
        if (!read_value(value)) return error();
        skip_space();
        if (pos_ != n_) {
            fail("Extra data", pos_);
            return error();
        }
        return value;
    }

private:
    // An open array or object. Its elements wait on one of the two value stacks below (from
    // `start` on) until it closes, so every container is built once with its final size.
    struct Frame {
        bool is_object;
        std::size_t start;
        // key -> index into entries_, made once an object has kIndexedObjectSize entries.
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };
    using Entry = std::pair<std::string, Json>;

    void skip_space() {
        while (pos_ < n_ && kJsonSpace[static_cast<unsigned char>(p_[pos_])]) ++pos_;
    }

    bool fail(std::string_view description, std::size_t byte_pos) {
        error_description_ = description;
        error_pos_ = byte_pos;
        return false;
    }

    JsonSyntaxError error() const {
        JsonSyntaxError e;
        e.description = error_description_;
        const std::string_view before = text_.substr(0, error_pos_);
        e.char_index = utf8_length(before);
        const std::size_t nl = before.rfind('\n');
        if (nl == std::string_view::npos) {
            e.line = 1;
            e.column = e.char_index + 1;
        } else {
            std::size_t lines = 0;
            for (char c : before) lines += c == '\n';
            e.line = lines + 1;
            e.column = utf8_length(before.substr(nl + 1)) + 1;
        }
        return e;
    }

    bool matches(std::string_view word) const { return text_.substr(pos_, word.size()) == word; }

    // Reads one value at pos_ (white space before it already skipped).
    bool read_value(Json& result) {
        std::vector<Frame> stack;
        Json current;
        while (true) {
            // 1. At the start of a value: open containers until a complete value is in hand.
            if (pos_ >= n_) return fail("Expecting value", pos_);
            const char c = p_[pos_];
            if (c == '[' || c == '{') {
                if (stack.size() >= kJsonMaxDepth) {
                    return fail("Nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels",
                                pos_);
                }
                ++pos_;
                skip_space();
                const bool is_object = c == '{';
                if (pos_ < n_ && p_[pos_] == (is_object ? '}' : ']')) {
                    ++pos_;
                    current = Json(is_object ? Json::value_t::object : Json::value_t::array);
                } else {
                    stack.push_back(Frame{is_object, is_object ? entries_.size() : items_.size(), nullptr});
                    if (is_object && !read_key()) return false;
                    continue;
                }
            } else if (!read_scalar(current)) {
                return false;
            }
            // 2. A value is complete: store it, then close containers or move past a comma.
            while (true) {
                if (stack.empty()) {
                    result = std::move(current);
                    return true;
                }
                Frame& f = stack.back();
                if (f.is_object) store_entry(f, std::move(current));
                else items_.push_back(std::move(current));
                skip_space();
                if (pos_ < n_ && p_[pos_] == (f.is_object ? '}' : ']')) {
                    ++pos_;
                    current = f.is_object ? close_object(f.start) : close_array(f.start);
                    stack.pop_back();
                    continue;
                }
                if (pos_ >= n_ || p_[pos_] != ',') return fail("Expecting ',' delimiter", pos_);
                ++pos_;
                skip_space();
                if (f.is_object && !read_key()) return false;
                break;
            }
        }
    }

    // Reads `"key"`, white space, ":", white space; the key waits on entries_ for its value.
    bool read_key() {
        if (pos_ >= n_ || p_[pos_] != '"')
            return fail("Expecting property name enclosed in double quotes", pos_);
        std::string key;
        if (!read_string(key)) return false;
        skip_space();
        if (pos_ >= n_ || p_[pos_] != ':') return fail("Expecting ':' delimiter", pos_);
        ++pos_;
        skip_space();
        entries_.emplace_back(std::move(key), Json());
        return true;
    }

    // Gives the waiting key (the last entry) its value; a key seen before in the same object
    // keeps its first place and takes the new value.
    void store_entry(Frame& f, Json value) {
        const std::size_t pending = entries_.size() - 1;
        const std::string& key = entries_[pending].first;
        std::size_t found = pending;
        if (f.index) {
            auto [it, inserted] = f.index->try_emplace(key, pending);
            if (!inserted) found = it->second;
        } else {
            for (std::size_t i = f.start; i < pending; ++i) {
                if (entries_[i].first == key) {
                    found = i;
                    break;
                }
            }
        }
        entries_[found].second = std::move(value);
        if (found != pending) {
            entries_.pop_back();
            return;
        }
        if (!f.index && entries_.size() - f.start >= kIndexedObjectSize) {
            f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = f.start; i < entries_.size(); ++i) f.index->emplace(entries_[i].first, i);
        }
    }

    Json close_object(std::size_t start) {
        Json object(Json::value_t::object);
        auto& map = *object.get_ptr<Json::object_t*>();
        map.reserve(entries_.size() - start);
        for (std::size_t i = start; i < entries_.size(); ++i)
            map.Container::emplace_back(std::move(entries_[i].first), std::move(entries_[i].second));
        entries_.resize(start);
        return object;
    }

    Json close_array(std::size_t start) {
        Json array(Json::value_t::array);
        auto& vec = *array.get_ptr<Json::array_t*>();
        vec.reserve(items_.size() - start);
        for (std::size_t i = start; i < items_.size(); ++i) vec.push_back(std::move(items_[i]));
        items_.resize(start);
        return array;
    }

    bool read_scalar(Json& out) {
        switch (p_[pos_]) {
            case '"': {
                std::string s;
                if (!read_string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 'n':
                if (matches("null")) {
                    pos_ += 4;
                    out = nullptr;
                    return true;
                }
                break;
            case 't':
                if (matches("true")) {
                    pos_ += 4;
                    out = true;
                    return true;
                }
                break;
            case 'f':
                if (matches("false")) {
                    pos_ += 5;
                    out = false;
                    return true;
                }
                break;
            case 'N':
                if (matches("NaN")) {
                    pos_ += 3;
                    out = std::numeric_limits<double>::quiet_NaN();
                    return true;
                }
                break;
            case 'I':
                if (matches("Infinity")) {
                    pos_ += 8;
                    out = std::numeric_limits<double>::infinity();
                    return true;
                }
                break;
            case '-':
                if (matches("-Infinity")) {
                    pos_ += 9;
                    out = -std::numeric_limits<double>::infinity();
                    return true;
                }
                break;
            default: break;
        }
        return read_number(out);
    }

    // Python's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, where a "." or
    // exponent that is not followed by digits is left for the caller (and is then extra data or
    // a missing delimiter).
    bool read_number(Json& out) {
        const std::size_t start = pos_;
        std::size_t i = pos_;
        const bool negative = p_[i] == '-';
        if (negative && ++i >= n_) return fail("Expecting value", start);
        if (p_[i] >= '1' && p_[i] <= '9') {
            ++i;
            while (i < n_ && is_ascii_digit(p_[i])) ++i;
        } else if (p_[i] == '0') {
            ++i;
        } else {
            return fail("Expecting value", start);
        }
        const std::size_t int_end = i;
        bool is_float = false;
        if (i + 1 < n_ && p_[i] == '.' && is_ascii_digit(p_[i + 1])) {
            is_float = true;
            i += 2;
            while (i < n_ && is_ascii_digit(p_[i])) ++i;
        }
        if (i + 1 < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
            const std::size_t e_start = i;
            ++i;
            if (i + 1 < n_ && (p_[i] == '-' || p_[i] == '+')) ++i;
            const std::size_t digits_start = i;
            while (i < n_ && is_ascii_digit(p_[i])) ++i;
            if (i > digits_start) is_float = true;
            else i = e_start;
        }
        pos_ = i;
        if (is_float) {
            out = decimal_to_double(p_ + start, i - start);
            return true;
        }
        std::uint64_t magnitude = 0;
        const char* digits = p_ + start + (negative ? 1 : 0);
        const auto r = std::from_chars(digits, p_ + int_end, magnitude);
        if (r.ec == std::errc::result_out_of_range) {
            out = decimal_to_double(p_ + start, int_end - start);
        } else if (!negative || magnitude == 0) {
            out = magnitude;  // "-0" is the integer 0
        } else if (magnitude <= static_cast<std::uint64_t>(1) << 63) {
            out = static_cast<std::int64_t>(0 - magnitude);  // two's complement of the magnitude
        } else {
            out = decimal_to_double(p_ + start, int_end - start);
        }
        return true;
    }

    // Reads a string whose opening quote is at pos_ into `out` (replaced).
    bool read_string(std::string& out) {
        const std::size_t begin = pos_;
        out.clear();
        std::size_t i = pos_ + 1;
        std::size_t run = i;  // start of the bytes not yet copied
        while (true) {
            while (i < n_) {
                while (i < n_ && kStringPlain[static_cast<unsigned char>(p_[i])]) ++i;
                if (i >= n_) break;
                const auto b = static_cast<unsigned char>(p_[i]);
                if (b == '"' || b == '\\') break;
                if (b < 0x20) return fail("Invalid control character at", i);
                const std::size_t start = i;
                const char32_t cp = utf8_next(text_, i);
                if (cp == kReplacementChar &&
                    !(i - start == 3 && text_.substr(start, 3) == kReplacementUtf8)) {
                    out.append(p_ + run, start - run);
                    out.append(kReplacementUtf8);
                    run = i;
                }
            }
            if (i >= n_) return fail("Unterminated string starting at", begin);
            out.append(p_ + run, i - run);
            if (p_[i] == '"') {
                pos_ = i + 1;
                return true;
            }
            // A backslash.
            if (++i >= n_) return fail("Unterminated string starting at", begin);
            const char e = p_[i];
            if (e != 'u') {
                char decoded;
                switch (e) {
                    case '"': decoded = '"'; break;
                    case '\\': decoded = '\\'; break;
                    case '/': decoded = '/'; break;
                    case 'b': decoded = '\b'; break;
                    case 'f': decoded = '\f'; break;
                    case 'n': decoded = '\n'; break;
                    case 'r': decoded = '\r'; break;
                    case 't': decoded = '\t'; break;
                    default: return fail("Invalid \\escape", i - 1);
                }
                out.push_back(decoded);
                run = ++i;
                continue;
            }
            char32_t unit;
            if (!read_u_escape(i, unit)) return false;
            i += 5;
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n_ && p_[i] == '\\' && p_[i + 1] == 'u') {
                char32_t low;
                if (!read_u_escape(i + 1, low)) return false;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                // Otherwise the second escape is read again on its own.
            }
            append_utf8(unit, out);  // a lone surrogate is written as U+FFFD
            run = i;
        }
    }

    // The four hexadecimal digits after the "u" at u_pos. Python also wants one more character
    // after them (the string's end quote at the least) before it looks at the digits.
    bool read_u_escape(std::size_t u_pos, char32_t& unit) {
        if (u_pos + 5 >= n_) return fail("Invalid \\uXXXX escape", u_pos);
        unsigned v = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
            const int h = hex_value(p_[u_pos + k]);
            if (h < 0) return fail("Invalid \\uXXXX escape", u_pos);
            v = (v << 4) | static_cast<unsigned>(h);
        }
        unit = v;
        return true;
    }

    std::string_view text_;
    const char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    std::string error_description_;
    std::size_t error_pos_ = 0;
    std::vector<Json> items_;      // elements of the open arrays, innermost last
    std::vector<Entry> entries_;   // entries of the open objects, innermost last
};

}  // namespace

std::string JsonSyntaxError::python_text() const {
    return description + ": line " + std::to_string(line) + " column " + std::to_string(column) +
           " (char " + std::to_string(char_index) + ")";
}

std::string JsonSyntaxError::located_text() const {
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::variant<Json, JsonSyntaxError> parse_json_document(std::string_view text) {
    return Reader(text).read_document();
}

Result<Json> parse_json(std::string_view text) {
    auto parsed = parse_json_document(text);
    if (auto* e = std::get_if<JsonSyntaxError>(&parsed))
        return Error(e->python_text(), ErrorKind::InvalidData);
    return std::get<Json>(std::move(parsed));
}

}  // namespace vesk
