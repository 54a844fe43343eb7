// Python's float() of JSON values.
#include "base/pyfloat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"

namespace vesk {

namespace {

// The non-finite names, with one optional sign; `lower` is already lower-cased.
std::optional<double> special_value(std::string_view lower) {
    std::string_view rest = lower;
    while (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    if (rest != "inf" && rest != "infinity" && rest != "nan") return std::nullopt;
    const std::size_t signs = lower.size() - rest.size();
    if (signs > 1) return std::nullopt;  // two signs never parse; the caller answers none
    const bool negative = signs == 1 && lower.front() == '-';
    const double magnitude = rest == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                           : std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
}

// sign? (digits ("." digits?)? | "." digits) ([eE] sign? digits)?, the whole text.
bool is_decimal_float(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == s.size();
}

// Where the first significant digit of a checked decimal float stands: 1 for "1", 0 for
// "0.1", -1 for "0.01", the exponent added (saturating). Used only for a value out of range,
// whose digits are not all zero, to tell an overflow (> 0) from an underflow.
long long decimal_order(std::string_view s) {
    constexpr long long kSaturate = 1LL << 40;
    std::size_t i = (s.front() == '-' || s.front() == '+') ? 1 : 0;
    long long order = 0;
    bool seen = false;   // a non-zero digit met
    bool point = false;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        if (s[i] == '.') {
            point = true;
            continue;
        }
        if (!seen) {
            if (s[i] != '0') {
                seen = true;
                if (!point) order = 1;
            } else if (point) {
                --order;
            }
        } else if (!point) {
            order = std::min(order + 1, kSaturate);
        }
    }
    if (i < s.size()) {
        ++i;
        bool minus = false;
        if (s[i] == '+' || s[i] == '-') minus = s[i++] == '-';
        long long exponent = 0;
        for (; i < s.size(); ++i) exponent = std::min(exponent * 10 + (s[i] - '0'), kSaturate);
        order += minus ? -exponent : exponent;
    }
    return order;
}

std::optional<double> text_float(std::string_view text) {
    const std::string_view s = py_strip(text);
    if (s.empty()) return std::nullopt;
    std::string lower(s);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    {
        std::string_view rest = lower;
        while (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
        if (rest == "inf" || rest == "infinity" || rest == "nan") return special_value(lower);
    }
    std::string plain;
    plain.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            // Only between two digits: so neither first nor last, nor beside another "_".
            if (i == 0 || i + 1 == s.size() || !is_ascii_digit(s[i - 1]) || !is_ascii_digit(s[i + 1]))
                return std::nullopt;
            continue;
        }
        if (!is_ascii_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E')
            return std::nullopt;
        plain += c;
    }
    if (!is_decimal_float(plain)) return std::nullopt;
    std::string_view number = plain;
    if (number.front() == '+') number.remove_prefix(1);  // from_chars takes only "-"
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Out of range: from_chars leaves the value alone; Python gives inf, or 0.0 with its sign.
    if (ec == std::errc::result_out_of_range) {
        const bool negative = number.front() == '-';
        const double magnitude = decimal_order(number) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> py_float(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_unsigned:
            return static_cast<double>(value.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return static_cast<double>(value.get<std::int64_t>());
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::string:
            return text_float(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

}  // namespace vesk
