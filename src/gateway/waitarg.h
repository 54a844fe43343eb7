// The wait a long-poll request asks for, read the way Python's float() reads the "wait"
// argument. Pure: shared by both dispatchers and by the relay's choice of which requests run
// in a task of their own.
#pragma once

#include <chrono>
#include <optional>

#include "base/json.h"

namespace vesk {

inline constexpr auto kLongpollMaxWait = std::chrono::seconds(25);

// A JSON number, or a text that, trimmed of Unicode white space, is a decimal number
// ([+-]digits[.digits][e[+-]digits], either side of "." may be empty but not both); that many
// seconds, capped at kLongpollMaxWait, when positive and finite. Anything else (0, negatives,
// nan, inf, "abc", null, booleans) gives none.
std::optional<std::chrono::nanoseconds> wait_duration(const Json& value);

}  // namespace vesk
