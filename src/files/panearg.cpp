// The pane argument of the file requests; see panearg.h.
#include "files/panearg.h"

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"
#include "base/unicode_alphabetic.h"

namespace vesk {

namespace {

bool kept_in_pane_arg(char32_t cp) {
    return cp == U':' || cp == U'_' || cp == U'-' || unicode::is_alphabetic(cp) ||
           is_numeric_category(cp);
}

}  // namespace

std::string clean_pane_arg(const Json& value) {
    if (!py_bool(value)) return {};
    const std::string text = value.is_string() ? value.get<std::string>() : py_repr(value);
    std::string out;
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < text.size() && kept < kPaneArgMaxChars;) {
        const std::size_t start = pos;
        const char32_t cp = utf8_next(text, pos);
        if (cp == kReplacementChar || !kept_in_pane_arg(cp)) continue;
        out.append(text, start, pos - start);
        ++kept;
    }
    return out;
}

}  // namespace vesk
