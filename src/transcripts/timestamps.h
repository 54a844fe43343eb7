// The two time texts the start-time match reads: the first record's time stamp of a codex
// log ("2024-05-01T09:30:00.123Z", read as UTC from its first 19 characters) and the start
// time `ps -o lstart=` prints ("Wed May  1 11:30:00 2024", local time). Pure: the lstart text
// is only taken apart here; starttime.h converts it from local time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/localtime.h"

namespace vesk {

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar (negative before).
// `month` is 1..12.
std::int64_t days_from_civil(std::int64_t year, int month, int day);

// Whether `day` exists in that month (February 29 in leap years only).
bool day_fits_month(std::int64_t year, int month, int day);

// Seconds since 1970 of a "%Y-%m-%dT%H:%M:%S" text taken as UTC, the whole text matching
// stamp_regex (ASCII digits; one-digit fields and a day written " 5" allowed, as Python's
// strptime reads them); none otherwise or for a day the month does not have.
std::optional<std::int64_t> parse_stamp(std::string_view text);

// The civil time of ps's lstart text: five fields parted by any white space, weekday (not
// checked against the date) and month as English three-letter names in any ASCII case, day,
// H:M:S (second up to 61) and a four-digit year. None when any check fails.
std::optional<platform::CalendarTime> parse_lstart_fields(std::string_view text);

}  // namespace vesk
