// One text window of a file; see textwindow.h.
#include "files/textwindow.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "tavro/reply.h"

namespace vesk {

namespace {

// The window's text when its first `length` bytes are UTF-8, or end within a character that
// the window cut off before the end of the file; none otherwise.
std::optional<std::string_view> utf8_window(std::string_view bytes, std::size_t length,
                                            std::uint64_t offset, std::uint64_t size) {
    const std::string_view window = bytes.substr(0, length);
    const auto fault = utf8_validate(window);
    if (!fault) return window;
    if (offset + length >= size || !fault->incomplete) return std::nullopt;
    return window.substr(0, fault->index);
}

}  // namespace

bool has_nul_byte(std::string_view bytes, std::size_t count) {
    return bytes.substr(0, count).find('\0') != std::string_view::npos;
}

TextWindow text_window(std::string_view bytes, std::uint64_t offset, std::uint64_t size) {
    std::size_t length = bytes.size();
    if (offset == 0 && has_nul_byte(bytes, std::min(length, kSniffBytes)))
        return {TextWindow::Kind::Binary, {}};
    for (;;) {
        const auto text = utf8_window(bytes, length, offset, size);
        if (!text) return {offset == 0 ? TextWindow::Kind::Binary : TextWindow::Kind::NotUtf8, {}};
        if (length > kSmallestHalvedWindow && json_string_dump_len(*text) > kTextJsonBound) {
            length /= 2;
            continue;
        }
        return {TextWindow::Kind::Text, std::string(*text)};
    }
}

}  // namespace vesk
