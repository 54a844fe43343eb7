// The time texts of the start-time match; see timestamps.h.
#include "transcripts/timestamps.h"

#include <array>
#include <string>
#include <vector>

#include "base/text.h"

namespace vesk {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSecondsPerHour = 3600;
constexpr std::int64_t kSecondsPerMinute = 60;
// Python's strptime accepts leap seconds up to 61.
constexpr int kMaxSecond = 61;

constexpr std::array<std::string_view, 7> kWeekdays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

bool all_digits(std::string_view text) {
    for (char c : text) {
        if (!is_ascii_digit(c)) return false;
    }
    return !text.empty();
}

int digits_value(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

// One or two ASCII digits from `low` to `high`; a two-digit field may start with "0".
std::optional<int> short_number(std::string_view text, int low, int high) {
    if (text.size() > 2 || !all_digits(text)) return std::nullopt;
    const int value = digits_value(text);
    if (value < low || value > high) return std::nullopt;
    return value;
}

// A group of stamp_regex: one digit (any, or 1..9 where `one_digit_low` says so) or two digits
// from `low` to `high`; for the day also a blank and one digit 1..9.
std::optional<int> stamp_group(std::string_view text, int one_digit_low, int low, int high,
                               bool blank_padded = false) {
    if (blank_padded && text.size() == 2 && text[0] == ' ') text.remove_prefix(1);
    else if (text.size() == 2) return short_number(text, low, high);
    if (text.size() != 1 || !is_ascii_digit(text[0])) return std::nullopt;
    const int value = text[0] - '0';
    if (value < one_digit_low) return std::nullopt;
    return value;
}

// The field of `text` from `pos` up to the next `delimiter` (the rest when it is 0); `pos`
// moves past the delimiter. None when the delimiter is missing.
std::optional<std::string_view> take_until(std::string_view text, std::size_t& pos, char delimiter) {
    if (delimiter == '\0') {
        const std::string_view rest = text.substr(pos);
        pos = text.size();
        return rest;
    }
    const std::size_t end = text.find(delimiter, pos);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view field = text.substr(pos, end - pos);
    pos = end + 1;
    return field;
}

int month_length(std::int64_t year, int month) {
    static constexpr std::array<int, 12> kLengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kLengths[static_cast<std::size_t>(month - 1)];
}

// The position (from 1) of an ASCII-lower-cased name in `names`, or 0.
template <std::size_t N>
int name_position(std::string_view field, const std::array<std::string_view, N>& names) {
    std::string lowered(field);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (lowered == names[i]) return static_cast<int>(i) + 1;
    }
    return 0;
}

std::vector<std::string_view> white_space_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    std::size_t start = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        if (!is_unicode_white_space(utf8_next(text, pos))) continue;
        if (at > start) fields.push_back(text.substr(start, at - start));
        start = pos;
    }
    if (start < text.size()) fields.push_back(text.substr(start));
    return fields;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;  // floor division
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool day_fits_month(std::int64_t year, int month, int day) {
    return month >= 1 && month <= 12 && day >= 1 && day <= month_length(year, month);
}

std::optional<std::int64_t> parse_stamp(std::string_view text) {
    std::size_t pos = 0;
    const auto year_text = take_until(text, pos, '-');
    if (!year_text || year_text->size() != 4 || !all_digits(*year_text)) return std::nullopt;
    const auto month_text = take_until(text, pos, '-');
    const auto day_text = take_until(text, pos, 'T');
    const auto hour_text = take_until(text, pos, ':');
    const auto minute_text = take_until(text, pos, ':');
    const auto second_text = take_until(text, pos, '\0');
    if (!month_text || !day_text || !hour_text || !minute_text) return std::nullopt;
    const auto month = stamp_group(*month_text, 1, 1, 12);
    const auto day = stamp_group(*day_text, 1, 1, 31, true);
    const auto hour = stamp_group(*hour_text, 0, 0, 23);
    const auto minute = stamp_group(*minute_text, 0, 0, 59);
    const auto second = stamp_group(*second_text, 0, 0, kMaxSecond);
    if (!month || !day || !hour || !minute || !second) return std::nullopt;
    const std::int64_t year = digits_value(*year_text);
    if (!day_fits_month(year, *month, *day)) return std::nullopt;
    return days_from_civil(year, *month, *day) * kSecondsPerDay + *hour * kSecondsPerHour +
           *minute * kSecondsPerMinute + *second;
}

std::optional<platform::CalendarTime> parse_lstart_fields(std::string_view text) {
    const auto fields = white_space_fields(text);
    if (fields.size() != 5) return std::nullopt;
    if (name_position(fields[0], kWeekdays) == 0) return std::nullopt;
    const int month = name_position(fields[1], kMonths);
    if (month == 0) return std::nullopt;
    const auto day = short_number(fields[2], 1, 31);
    if (!day) return std::nullopt;
    std::size_t pos = 0;
    const auto hour_text = take_until(fields[3], pos, ':');
    const auto minute_text = take_until(fields[3], pos, ':');
    const auto second_text = take_until(fields[3], pos, '\0');
    if (!hour_text || !minute_text || second_text->find(':') != std::string_view::npos)
        return std::nullopt;
    const auto hour = short_number(*hour_text, 0, 23);
    const auto minute = short_number(*minute_text, 0, 59);
    const auto second = short_number(*second_text, 0, kMaxSecond);
    if (!hour || !minute || !second) return std::nullopt;
    if (fields[4].size() != 4 || !all_digits(fields[4])) return std::nullopt;
    const std::int64_t year = digits_value(fields[4]);
    if (!day_fits_month(year, month, *day)) return std::nullopt;
    platform::CalendarTime civil;
    civil.year = year;
    civil.month = month;
    civil.day = *day;
    civil.hour = *hour;
    civil.minute = *minute;
    civil.second = *second;
    return civil;
}

}  // namespace vesk
