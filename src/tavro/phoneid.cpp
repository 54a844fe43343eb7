// The phone id and scoped name rules, written out by hand: one pass over ASCII bytes.
#include "tavro/phoneid.h"

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"

namespace vesk {

namespace {

// 1 to `max_chars` ASCII bytes: a letter or digit, then letters, digits and `punctuation`.
bool is_ascii_name(std::string_view text, std::size_t max_chars, std::string_view punctuation) {
    if (text.empty() || text.size() > max_chars) return false;
    if (!is_ascii_alnum(text.front())) return false;
    for (char ch : text.substr(1)) {
        if (!is_ascii_alnum(ch) && punctuation.find(ch) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool is_scoped_part(std::string_view part) { return is_ascii_name(part, kScopedNamePartMaxChars, "_.-"); }

}  // namespace

bool is_phone_id(std::string_view text) { return is_ascii_name(text, kPhoneIdMaxChars, "_.:"); }

std::optional<std::string> check_phone_id(std::string_view name, std::string_view value) {
    if (is_phone_id(value)) return std::nullopt;
    return "bad " + std::string(name) + ": " + py_repr_str(value);
}

std::optional<std::string> check_phone_id_value(std::string_view name, const Json& value) {
    if (value.is_string() && is_phone_id(value.get_ref<const std::string&>())) return std::nullopt;
    return "bad " + std::string(name) + ": " + py_repr(value);
}

bool is_scoped_name(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return is_scoped_part(text);
    // A second "/" lands in the second part, which refuses it.
    return is_scoped_part(text.substr(0, slash)) && is_scoped_part(text.substr(slash + 1));
}

}  // namespace vesk
