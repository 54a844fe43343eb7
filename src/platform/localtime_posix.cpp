// Local time on POSIX: localtime_r after tzset, so a TZ changed since the last call counts
// (glibc's localtime_r alone keeps the zone it first read).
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

}  // namespace vesk::platform
