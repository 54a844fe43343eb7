// Command lines for a POSIX shell, as the service commands suggest them to a user: each word
// quoted so that the shell reads it back unchanged and a pasted line runs as shown. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// A word as it is when it is not empty, holds only ASCII letters, digits and `_-./:,=+@%` and
// does not start with `=` (zsh expands `=name` to a program's path); otherwise in single
// quotes, a single quote inside written as '\''.
std::string quote_shell_word(std::string_view word);
// Each word quoted, joined by single blanks.
std::string join_shell_line(const std::vector<std::string>& words);

}  // namespace vesk
