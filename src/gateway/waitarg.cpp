#include "gateway/waitarg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vesk {

namespace {

// Decimal floating-point text: [+-]digits[.digits][(e|E)[+-]digits], with digits on at least
// one side of the point.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && is_ascii_digit(s[i])) ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

std::optional<double> parse_decimal_number(std::string_view s) {
    if (!is_decimal_number(s)) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
    double x = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    // Out of range: too large reads as infinity, too small as zero; neither is a wait.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return x;
}

}  // namespace

std::optional<std::chrono::nanoseconds> wait_duration(const Json& value) {
    std::optional<double> seconds;
    if (value.is_number()) {
        seconds = value.get<double>();
    } else if (value.is_string()) {
        seconds = parse_decimal_number(unicode_trim(value.get_ref<const std::string&>()));
    }
    if (!seconds || !std::isfinite(*seconds) || !(*seconds > 0)) return std::nullopt;
    const double capped = std::min(*seconds, std::chrono::duration<double>(kLongpollMaxWait).count());
    return std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(capped));
}

}  // namespace vesk
