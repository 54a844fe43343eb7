#include "base/pyint.h"

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"

namespace vesk {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// 2**63 as a double: the first float beyond the 64-bit signed range.
constexpr double kTwoTo63 = 9223372036854775808.0;

// A well-formed decimal literal (optional sign, digits with single "_" between digits) whose
// value py_int could not hold: 0 when the text is no such literal, else the sign.
int overflowing_literal_sign(std::string_view t) {
    int sign = 1;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        if (t.front() == '-') sign = -1;
        t.remove_prefix(1);
    }
    if (t.empty() || !is_ascii_digit(t.front()) || !is_ascii_digit(t.back())) return 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '_') {
            if (t[i - 1] == '_') return 0;
        } else if (!is_ascii_digit(t[i])) {
            return 0;
        }
    }
    return sign;
}

Error type_error(std::string_view type_name) {
    const std::string message =
        "int() argument must be a string, a bytes-like object or a real number, not " +
        py_repr_str(type_name);
    return fail("TypeError(" + py_repr_str(message) + ")", ErrorKind::InvalidInput).with_type("TypeError");
}

}  // namespace

Result<std::int64_t> py_int_from_str(std::string_view text) {
    if (const auto value = py_int(json_string(text))) return *value;
    // py_int also refuses well-formed literals that only overflow: those saturate.
    if (const int sign = overflowing_literal_sign(py_strip(text))) return sign > 0 ? kInt64Max : kInt64Min;
    return fail("invalid literal for int() with base 10: " + py_repr_str(text), ErrorKind::InvalidInput)
        .with_type("ValueError");
}

Result<std::int64_t> py_int_from_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            const double x = value.get<double>();
            if (std::isnan(x)) return 0;
            if (x >= kTwoTo63) return kInt64Max;
            if (x < -kTwoTo63) return kInt64Min;
            return static_cast<std::int64_t>(x);  // truncates towards zero; -2**63 fits
        }
        case Json::value_t::string: {
            auto parsed = py_int_from_str(value.get_ref<const Json::string_t&>());
            if (parsed) return parsed;
            return fail("ValueError(" + py_repr_str(parsed.error().text()) + ")", ErrorKind::InvalidInput)
                .with_type("ValueError");
        }
        case Json::value_t::array: return type_error("list");
        case Json::value_t::object: return type_error("dict");
        default: return type_error("NoneType");  // null (and nlohmann's discarded/binary)
    }
}

Json json_get_or(const Json& object, std::string_view key, Json fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    return *it;
}

}  // namespace vesk
