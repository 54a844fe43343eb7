// The argument readers of the workspace actions: ids that must be layout ids, and flags that
// must be booleans. Failures are the short English texts the phone shows. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/valueor.h"

namespace vesk {

// The text of a refused argument.
struct ArgError {
    std::string text;
};
template <class T>
using ArgResult = ValueOr<T, ArgError>;

// args[key] when it is a layout id; else "bad {key}: {repr}" (a missing key reads as null).
ArgResult<std::string> layout_id_arg(const Json& args, std::string_view key);
// None for a missing or null "space"; else layout_id_arg of it.
ArgResult<std::optional<std::string>> read_space_arg(const Json& args);
// False for a missing or null key, a boolean as it is, else "bad {key}: {repr}".
ArgResult<bool> read_bool_arg(const Json& args, std::string_view key);
// Python's str() of a float: json_float_repr with "nan", "inf" and "-inf".
std::string py_float_str(double x);

}  // namespace vesk
