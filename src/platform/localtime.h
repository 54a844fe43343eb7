// Conversion between a UTC instant and the calendar time of the computer's current time zone.
#pragma once

#include <cstdint>
#include <optional>

namespace vesk::platform {

struct CalendarTime {
    std::int64_t year = 0;
    int month = 0;   // 1..12
    int day = 0;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..60
};

// The local calendar time of `seconds` since 1970-01-01 00:00 UTC, in the time zone active at
// the moment of the call (TZ, else the system's zone), daylight saving as the zone's rules give
// it for that date. None when the system cannot convert it.
std::optional<CalendarTime> local_calendar_time(std::int64_t seconds);

// The inverse: seconds since 1970-01-01 00:00 UTC (negative before) of a local calendar time in
// the time zone active at the moment of the call, the offset the zone's rules give for that
// date. Fields out of their range are carried into the next larger one (second 60 is the
// next minute). A local time that the clocks skip or pass twice is settled as the system's
// own conversion settles it (POSIX: mktime with the daylight-saving flag unknown; glibc takes
// the offset in force just before a skipped hour, and one of the two for a repeated one).
// None when the system cannot convert it.
std::optional<std::int64_t> utc_of_local_calendar_time(const CalendarTime& local);

}  // namespace vesk::platform
