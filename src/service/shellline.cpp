// POSIX shell command lines; see shellline.h.
#include "service/shellline.h"

#include "base/text.h"

namespace vesk {

namespace {

// Characters no POSIX shell gives a meaning to inside a word, nor at its start.
constexpr std::string_view kPlainPunctuation = "_-./:,=+@%";

bool is_plain(std::string_view word) {
    if (word.empty() || word.front() == '=') return false;
    for (const char c : word) {
        if (!is_ascii_alnum(c) && kPlainPunctuation.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

std::string quote_shell_word(std::string_view word) {
    if (is_plain(word)) return std::string(word);
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string join_shell_line(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) line += ' ';
        line += quote_shell_word(word);
    }
    return line;
}

}  // namespace vesk
