#include "workspace/args.h"

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "tavro/phoneid.h"

namespace vesk {

ArgResult<std::string> layout_id_arg(const Json& args, std::string_view key) {
    const Json& value = py_get(args, key);
    if (auto bad = check_phone_id_value(key, value)) return ArgError{*bad};
    return value.get<std::string>();
}

ArgResult<std::optional<std::string>> read_space_arg(const Json& args) {
    if (py_get(args, "space").is_null()) return std::optional<std::string>();
    auto space = layout_id_arg(args, "space");
    if (!space) return space.release_error();
    return std::optional<std::string>(space.release_value());
}

ArgResult<bool> read_bool_arg(const Json& args, std::string_view key) {
    const Json& value = py_get(args, key);
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    return ArgError{"bad " + std::string(key) + ": " + py_repr(value)};
}

std::string py_float_str(double x) {
    std::string text = json_float_repr(x);
    if (text == "NaN") return "nan";
    if (text == "Infinity") return "inf";
    if (text == "-Infinity") return "-inf";
    return text;
}

}  // namespace vesk
