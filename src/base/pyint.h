// Python's int() of numbers that arrive from the phone (query values, fields of terminal-socket
// messages, API arguments), with Python's error texts. Results are 64-bit: where Python would
// give a larger number, the conversion saturates at the 64-bit limits.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace vesk {

// int(text): blanks around it ignored (Python's white-space set), one optional sign, decimal
// ASCII digits with single "_" between digits. Error message (type "ValueError"):
// "invalid literal for int() with base 10: '<text as received>'".
Result<std::int64_t> py_int_from_str(std::string_view text);

// int(value): true 1, false 0, integers as they are, floats truncated towards zero (NaN 0),
// texts as py_int_from_str. The error message is the Python repr() of the exception:
// ValueError("invalid literal ...") for a text, TypeError('int() argument must be a string, a
// bytes-like object or a real number, not \'NoneType\'') and the same with 'list' / 'dict'.
Result<std::int64_t> py_int_from_value(const Json& value);

// A copy of object[key] (null included), or `fallback` when the key is absent or `object` is
// not an object.
Json json_get_or(const Json& object, std::string_view key, Json fallback);

}  // namespace vesk
