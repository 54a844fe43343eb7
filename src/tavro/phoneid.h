// The one rule for ids that the phone hands to tavro (spaces, tabs, panes, key targets): an
// ASCII letter or digit, then up to 63 ASCII letters, digits, "_", "." or ":". So no id can
// begin with "-" and pass as an option, hold white space, or run long. Beside it, the rule for
// the scoped names of the tavro core and desktop app (terminal addresses, machines, spaces).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vesk {

inline constexpr std::size_t kPhoneIdMaxChars = 64;
inline constexpr std::size_t kScopedNamePartMaxChars = 80;  // each of the one or two parts

// Whether the whole text matches "\A[A-Za-z0-9][A-Za-z0-9_.:]{0,63}\z".
bool is_phone_id(std::string_view text);
// None when `value` is a phone id, else "bad {name}: {Python repr of value}".
std::optional<std::string> check_phone_id(std::string_view name, std::string_view value);
// The same for any JSON value: only a text can pass ("bad pane: None" for null).
std::optional<std::string> check_phone_id_value(std::string_view name, const Json& value);

// Whether the whole text matches
// "\A[A-Za-z0-9][A-Za-z0-9_.-]{0,79}(/[A-Za-z0-9][A-Za-z0-9_.-]{0,79})?\z": one name, or two
// joined by one "/"; nothing before or after, not even a line end.
bool is_scoped_name(std::string_view text);

}  // namespace vesk
