// The time texts of the start-time match against python3: days from the civil date, the
// codex time stamp read as UTC, and ps's lstart text read as local time in three zones,
// dates around the daylight-saving changes included.
#include "transcripts/timestamps.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_oracle.h"
#include "support/strings.h"
#include "support/temp_home.h"
#include "transcripts/starttime.h"

namespace vesk {
namespace {

std::string optional_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "none"; }

TEST(Timestamps, DaysFromCivilAsPythonOrdinals) {
    VESK_SKIP_WITHOUT_PYTHON();
    std::string input, got;
    for (std::int64_t year : {1, 4, 99, 100, 400, 1582, 1600, 1899, 1900, 1969, 1970, 2000, 2023, 2024, 2100, 9999}) {
        for (int month : {1, 2, 3, 7, 12}) {
            for (int day : {1, 28}) {
                input += std::to_string(year) + " " + std::to_string(month) + " " + std::to_string(day) + "\n";
                got += std::to_string(days_from_civil(year, month, day)) + "\n";
            }
        }
    }
    const std::string want = support::run_python(
        "import sys, datetime\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    y, m, d = map(int, line.split())\n"
        "    print(datetime.date(y, m, d).toordinal() - 719163)\n",
        input);
    EXPECT_EQ(got, want);
    EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
    EXPECT_EQ(days_from_civil(-1, 12, 31), -719529);
}

TEST(Timestamps, StampsAsPythonTimegm) {
    VESK_SKIP_WITHOUT_PYTHON();
    const std::vector<std::string> stamps = {
        "2024-05-01T09:30:00", "1970-01-01T00:00:00", "1969-12-31T23:59:59", "2024-1-5T7:8:9",
        "2024-01-05T07:08:09", "2024-01- 5T10:00:00", "2000-02-29T12:00:00", "2024-02-29T00:00:00",
        "1900-02-29T00:00:00", "2023-02-29T00:00:00", "2024-04-31T00:00:00", "2024-13-01T00:00:00",
        "2024-00-10T00:00:00", "2024-10-00T00:00:00", "2024-10-10T24:00:00", "2024-10-10T23:60:00",
        "2024-10-10T23:59:60", "2024-10-10T23:59:61", "2024-10-10T23:59:62", "24-10-10T00:00:00",
        "2024-10-10 00:00:00", "2024-10-10T00:00", "2024-10-10T00:00:00Z", "x2024-10-10T00:00:00",
        "2024-10-10T00:00:0", "9999-12-31T23:59:59", "0001-01-01T00:00:00", "2024-010-10T00:00:00",
        "2024-10-10T00:00:00 ", "",
    };
    std::string input, got;
    for (const std::string& s : stamps) {
        input += s + "\n";
        got += optional_text(parse_stamp(s)) + "\n";
    }
    const std::string want = support::run_python(
        "import sys, time, calendar\n"
        "for s in sys.stdin.read().split('\\n')[:-1]:\n"
        "    try:\n"
        "        print(calendar.timegm(time.strptime(s, '%Y-%m-%dT%H:%M:%S')))\n"
        "    except ValueError:\n"
        "        print('none')\n",
        input);
    EXPECT_EQ(got, want);
}

// Texts ps prints, and look-alikes; all after 1970 in every zone tested.
const std::vector<std::string> kLstartTexts = {
    "Wed May  1 11:30:00 2024", "Wed May 1 11:30:00 2024\n", " WED  MAY 01 11:30:00 2024 ",
    "Mon May  1 11:30:00 2024",  // a weekday that does not fit the date
    "Thu Feb 29 12:00:00 2024", "Tue Feb 29 12:00:00 2000", "Thu Feb 29 12:00:00 2023",
    "Sun Mar 10 01:59:59 2024", "Sun Mar 10 02:30:00 2024", "Sun Mar 10 03:00:00 2024",
    "Sun Nov  3 00:59:59 2024", "Sun Nov  3 01:30:00 2024", "Sun Nov  3 02:00:00 2024", "Sat Mar 30 23:59:59 2024",
    "Sun Oct 27 03:30:00 2024", "Tue Dec 31 23:59:60 2024", "Tue Dec 31 23:59:61 2024",
    "Tue Dec 31 24:00:00 2024", "Tue Dec 31 23:60:00 2024", "Tue Dec 32 10:00:00 2024",
    "Tue Apr 31 10:00:00 2024", "Tue Dec 31 10:00:00 2024 extra", "Tue Dec 31 10:00 2024",
    "Tue Dec 31 10:00:00:00 2024", "Tue Dec 31 10:00:00 24", "Tue Dec 31 1:2:3 2024",
    "Xyz Dec 31 10:00:00 2024", "Tue Dex 31 10:00:00 2024", "Tue Dec 31 10:00:00 20245",
    "Fri Jan  1 00:00:00 2038", "Thu Jan  1 12:00:00 1970", "",
};

std::string lstart_table() {
    std::string got;
    for (const std::string& s : kLstartTexts) {
        const auto t = parse_lstart(s);
        got += t ? std::to_string(static_cast<long long>(*t)) : "none";
        got += "\n";
    }
    return got;
}

std::string python_lstart_table(const std::string& tz) {
    std::string joined;
    for (const std::string& s : kLstartTexts) joined += support::hex(s) + ",";
    return support::run_python_args(
        "import os, sys, time\n"
        "os.environ['TZ'] = sys.argv[1]\n"
        "time.tzset()\n"
        "for h in sys.argv[2].split(',')[:-1]:\n"
        "    s = bytes.fromhex(h).decode()\n"
        "    try:\n"
        "        print(int(time.mktime(time.strptime(s.strip(), '%a %b %d %H:%M:%S %Y'))))\n"
        "    except ValueError:\n"
        "        print('none')\n",
        {tz, joined});
}

TEST(Timestamps, LstartAsPythonMktimeInThreeZones) {
    VESK_SKIP_WITHOUT_PYTHON();
    for (const char* tz : {"UTC", "America/New_York", "Asia/Shanghai"}) {
        support::ScopedEnv zone("TZ", tz);
        EXPECT_EQ(lstart_table(), python_lstart_table(tz)) << tz;
    }
}

TEST(Timestamps, LstartBefore1970IsZero) {
    support::ScopedEnv zone("TZ", "UTC");
    EXPECT_EQ(parse_lstart("Wed Dec 31 23:59:59 1969"), 0.0);
    EXPECT_EQ(parse_lstart("Mon Jan  1 00:00:00 1900"), 0.0);
    EXPECT_EQ(parse_lstart("Thu Jan  1 00:00:01 1970"), 1.0);
    EXPECT_EQ(parse_lstart("Thu Feb 29 00:00:00 1900"), std::nullopt);
}

}  // namespace
}  // namespace vesk
