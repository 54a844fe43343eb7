// Terminal-safe text and column fitting.
#include "base/termtext.h"

#include "base/text.h"

namespace vesk {

bool is_terminal_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string terminal_safe_text(std::string_view text) { return replace_controls(text, kReplacementUtf8); }

std::string replace_controls(std::string_view text, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = utf8_next(text, pos);
        if (is_terminal_control(cp)) {
            out.append(replacement);
        } else if (cp == kReplacementChar) {
            // Either a real U+FFFD or an invalid sequence: both are written as U+FFFD.
            append_utf8(kReplacementChar, out);
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

std::size_t display_columns(char32_t cp) { return is_east_asian_wide(cp) ? 2 : 1; }

std::string fit_width(std::string_view text, std::size_t width) {
    std::string out;
    out.reserve(width);
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const std::size_t columns = display_columns(utf8_next(text, pos));
        if (used + columns > width) break;
        used += columns;
        out.append(text.substr(start, pos - start));
    }
    out.append(width - used, ' ');
    return out;
}

}  // namespace vesk
