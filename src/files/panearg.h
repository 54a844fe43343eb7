// The pane argument of the phone's file requests, cleaned before it is compared with tavro's
// pane ids: letters, digits, ":", "_" and "-" only, at most kPaneArgMaxChars of them. Pure.
#pragma once

#include <cstddef>
#include <string>

#include "base/json.h"

namespace vesk {

inline constexpr std::size_t kPaneArgMaxChars = 64;

// "" for a missing (null) or falsy value; the text of a string, else its Python repr; then
// only the characters that are Alphabetic or of category Nd, Nl or No, or one of ":_-", the
// first kPaneArgMaxChars kept.
std::string clean_pane_arg(const Json& value);

}  // namespace vesk
