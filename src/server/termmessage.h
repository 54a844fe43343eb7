// The text messages a phone sends on the terminal socket, read: input ("i"), a resize ("r")
// and a scroll ("s"), each field as Python's int() takes it. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::int64_t kDefaultTerminalCols = 80;
inline constexpr std::int64_t kDefaultTerminalRows = 24;
inline constexpr std::int64_t kDefaultScrollLines = 3;
inline constexpr std::int64_t kDefaultScrollRepeat = 1;

struct TerminalMessage {
    // Ignored: not UTF-8, not JSON, no one-character text "t", or a kind nobody handles.
    // Fatal: the text that ends the socket (a message that is not an object, a resize whose
    // size int() refuses).
    enum class Kind { Ignored, Input, Resize, Scroll, Fatal };
    Kind kind = Kind::Ignored;
    std::string text;  // Input: the bytes for the terminal; Fatal: the error text
    std::int64_t cols = kDefaultTerminalCols;  // Resize
    std::int64_t rows = kDefaultTerminalRows;
    bool up = false;  // Scroll
    std::int64_t lines = kDefaultScrollLines;
    std::int64_t repeat = kDefaultScrollRepeat;
    // Scroll: the error text of a count int() refuses, which ends the socket of a pane stream
    // (other terminals ignore scrolls).
    std::optional<std::string> scroll_error;
};

TerminalMessage read_terminal_message(std::string_view text);

}  // namespace vesk
