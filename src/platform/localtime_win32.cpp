// Local time on Windows: the computer's active time zone through
// SystemTimeToTzSpecificLocalTime and TzSpecificLocalTimeToSystemTime, no zone named.
#include <windows.h>

#include <limits>

#include "platform/localtime.h"

namespace vesk::platform {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01, and per second.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kSecondsPerDay = 86400;
// The years a SYSTEMTIME can hold.
constexpr std::int64_t kFirstYear = 1601;
constexpr std::int64_t kLastYear = 30827;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::optional<CalendarTime> local_calendar_time(std::int64_t seconds) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (seconds > (kMax - kEpochDifference) / kTicksPerSecond) return std::nullopt;
    const std::int64_t ticks = seconds * kTicksPerSecond + kEpochDifference;
    if (ticks < 0) return std::nullopt;  // before 1601
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    SYSTEMTIME utc, local;
    if (!::FileTimeToSystemTime(&ft, &utc)) return std::nullopt;
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return std::nullopt;
    CalendarTime out;
    out.year = local.wYear;
    out.month = local.wMonth;
    out.day = local.wDay;
    out.hour = local.wHour;
    out.minute = local.wMinute;
    out.second = local.wSecond;
    return out;
}

std::optional<std::int64_t> utc_of_local_calendar_time(const CalendarTime& local) {
    // Fields out of their range are carried first, as a plain calendar count.
    if (local.year < kFirstYear - 1 || local.year > kLastYear + 1) return std::nullopt;
    const std::int64_t months = local.year * 12 + (local.month - 1);
    const std::int64_t year = floor_div(months, 12);
    const int month = static_cast<int>(months - year * 12) + 1;
    const std::int64_t seconds = (days_from_civil(year, month, 1) + (local.day - 1)) * kSecondsPerDay +
                                 static_cast<std::int64_t>(local.hour) * 3600 +
                                 static_cast<std::int64_t>(local.minute) * 60 + local.second;
    const std::int64_t days = floor_div(seconds, kSecondsPerDay);
    const std::int64_t in_day = seconds - days * kSecondsPerDay;
    std::int64_t y;
    int m, d;
    civil_from_days(days, y, m, d);
    if (y < kFirstYear || y > kLastYear) return std::nullopt;
    SYSTEMTIME wanted{};
    wanted.wYear = static_cast<WORD>(y);
    wanted.wMonth = static_cast<WORD>(m);
    wanted.wDay = static_cast<WORD>(d);
    wanted.wHour = static_cast<WORD>(in_day / 3600);
    wanted.wMinute = static_cast<WORD>(in_day / 60 % 60);
    wanted.wSecond = static_cast<WORD>(in_day % 60);
    SYSTEMTIME utc;
    FILETIME ft;
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &wanted, &utc)) return std::nullopt;
    if (!::SystemTimeToFileTime(&utc, &ft)) return std::nullopt;
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return floor_div(ticks - kEpochDifference, kTicksPerSecond);
}

}  // namespace vesk::platform
