// Text bound for a terminal: control characters neutralised, and cut to a number of display
// columns. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// Whether a code point is a C0 or C1 control character or DEL (U+0000..U+001F, U+007F..U+009F).
bool is_terminal_control(char32_t cp);

// `text` with every control character replaced by U+FFFD, so a text that came from a phone or
// the network cannot move the cursor, change colours or retitle the terminal. Every other
// character is kept; an invalid UTF-8 sequence becomes one U+FFFD per maximal subpart.
std::string terminal_safe_text(std::string_view text);

// `text` with every control character (as is_terminal_control) replaced by `replacement`.
// Every other character is kept; an invalid UTF-8 sequence becomes one U+FFFD per maximal
// subpart.
std::string replace_controls(std::string_view text, std::string_view replacement);

// Terminal columns of one code point: 2 for East Asian Width W and F, else 1 (controls,
// combining marks and zero-width characters count 1 as well).
std::size_t display_columns(char32_t cp);

// `text` cut and padded with spaces to exactly `width` display columns. The first code point
// that would pass `width` and everything after it are dropped.
std::string fit_width(std::string_view text, std::size_t width);

}  // namespace vesk
