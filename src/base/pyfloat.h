// Python's float() of a JSON value, for numbers that reach the gateway from tavro or the phone.
#pragma once

#include <optional>

#include "base/json.h"

namespace vesk {

// null, lists and objects: none; false 0.0, true 1.0; numbers as doubles (large integers
// rounded to the nearest); texts as Python reads them: stripped, "inf", "infinity" and "nan"
// in any case with one optional sign, else a decimal float with "_" only between digits.
std::optional<double> py_float(const Json& value);

}  // namespace vesk
