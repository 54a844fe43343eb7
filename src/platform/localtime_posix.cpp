// Local time on POSIX: localtime_r and mktime after tzset, so a TZ changed since the last call
// counts (glibc's localtime_r alone keeps the zone it first read).
#include <ctime>
#include <limits>

#include "platform/localtime.h"

namespace vesk::platform {

std::optional<CalendarTime> local_calendar_time(std::int64_t seconds) {
    if constexpr (sizeof(std::time_t) < sizeof(std::int64_t)) {
        if (seconds < std::numeric_limits<std::time_t>::min() ||
            seconds > std::numeric_limits<std::time_t>::max())
            return std::nullopt;
    }
    const auto t = static_cast<std::time_t>(seconds);
    ::tzset();
    std::tm parts{};
    if (::localtime_r(&t, &parts) == nullptr) return std::nullopt;
    CalendarTime out;
    out.year = static_cast<std::int64_t>(parts.tm_year) + 1900;
    out.month = parts.tm_mon + 1;
    out.day = parts.tm_mday;
    out.hour = parts.tm_hour;
    out.minute = parts.tm_min;
    out.second = parts.tm_sec;
    return out;
}

std::optional<std::int64_t> utc_of_local_calendar_time(const CalendarTime& local) {
    constexpr std::int64_t kTmYearBase = 1900;
    const std::int64_t year = local.year - kTmYearBase;
    if (year < std::numeric_limits<int>::min() || year > std::numeric_limits<int>::max())
        return std::nullopt;
    std::tm parts{};
    parts.tm_year = static_cast<int>(year);
    parts.tm_mon = local.month - 1;
    parts.tm_mday = local.day;
    parts.tm_hour = local.hour;
    parts.tm_min = local.minute;
    parts.tm_sec = local.second;
    parts.tm_isdst = -1;
    // mktime's -1 is also a valid instant (1969-12-31 23:59:59 UTC); an untouched weekday
    // tells the failure apart.
    constexpr int kUnset = -1;
    parts.tm_wday = kUnset;
    ::tzset();
    const std::time_t t = ::mktime(&parts);
    if (t == static_cast<std::time_t>(-1) && parts.tm_wday == kUnset) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

}  // namespace vesk::platform
