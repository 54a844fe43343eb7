// UTF-8 and character-class helpers shared by the text forms, parsers and listings.
// Pure functions: no I/O, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

namespace detail {
char32_t utf8_next_multibyte(std::string_view text, std::size_t& pos);
}
// Decodes the code point at `pos` (< text.size()) of valid or invalid UTF-8 and advances `pos`.
// An invalid sequence yields U+FFFD and advances over its maximal subpart (as Python and the
// WHATWG decoder do), so every byte is consumed exactly once. ASCII is decoded inline.
inline char32_t utf8_next(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    return detail::utf8_next_multibyte(text, pos);
}
// Appends the UTF-8 of `cp` (a surrogate or a value past U+10FFFF is written as U+FFFD).
void append_utf8(char32_t cp, std::string& out);
// Lossy decoding: invalid sequences become U+FFFD, maximal subpart each.
std::string utf8_lossy(std::string_view bytes);
// Number of code points (an invalid sequence counts as one per maximal subpart).
std::size_t utf8_length(std::string_view text);
// The byte length of the first `n` code points of `text` (all of it when shorter).
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t n);

// The UTF-16LE code units of a text, two bytes each, low byte first (invalid UTF-8 is decoded
// lossily first, U+FFFD); characters past U+FFFF become surrogate pairs.
std::string utf16le_encode(std::string_view text);

// The first fault of a byte string as a UTF-8 text, worded as the state file reports it:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}" (the text ends inside a character).
struct Utf8Fault {
    std::size_t index = 0;
    std::size_t length = 0;    // of the invalid sequence; 0 when incomplete
    bool incomplete = false;
    std::string text() const;
};
std::optional<Utf8Fault> utf8_validate(std::string_view bytes);

// White space, three sets.
// Python's str.strip() set: U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_python_space(char32_t cp);
// The Unicode White_Space property (no U+001C..U+001F).
bool is_unicode_white_space(char32_t cp);
// Trims with the Unicode White_Space set; a view into the argument.
std::string_view unicode_trim(std::string_view text);
// Trims "/" characters only, at both ends.
std::string_view slash_trim(std::string_view text);

// Python's str.splitlines() without keepends: the pieces between the line breaks U+000A,
// U+000B, U+000C, U+000D, U+001C, U+001D, U+001E, U+0085, U+2028 and U+2029 (CR LF is one
// break), breaks removed; empty pieces between two breaks are kept, an empty rest after the
// last break is not. Views into the argument; invalid UTF-8 is never a break.
std::vector<std::string_view> py_splitlines(std::string_view text);

// Unicode general categories Nd, Nl or No (Python's str.isnumeric() without the CJK Numeric_Type
// extras is NOT this: this is the category test).
bool is_numeric_category(char32_t cp);
// East Asian Width W or F: the character takes two terminal columns.
bool is_east_asian_wide(char32_t cp);

// The full Unicode lower case of a text, as Python's str.lower() gives it: each character's
// simple mapping, U+0130 (capital I with dot above) as "i" and U+0307, and a capital sigma
// that ends a word (a cased character before it and none after it, case-ignorable characters
// passed over) as the final sigma U+03C2. Invalid UTF-8 is decoded lossily first (U+FFFD).
std::string unicode_lower(std::string_view text);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

// The ASCII character classes, whatever the locale: bytes beyond ASCII are in none of them.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_letter(c); }

// ASCII letters lower-cased, every other byte as it is.
std::string ascii_lower(std::string_view text);
// Equal once ASCII letters are lower-cased on both sides.
bool ascii_iequal(std::string_view a, std::string_view b);

// Lower-cases ASCII letters and maps the Kelvin sign U+212A to "k" (the only non-ASCII character
// whose full Unicode lower case is ASCII); other characters are kept. Used where a lower-cased
// key must then match an ASCII-only pattern, so it gives the same verdict as Python's lower().
std::string lower_for_ascii_key(std::string_view text);

}  // namespace vesk
