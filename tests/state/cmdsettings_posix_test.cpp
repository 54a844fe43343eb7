// The local minute of a time stamp under the POSIX TZ rules: zones east and west, daylight
// saving by the zone's rules for the date, and the range a file time can hold.
#include "state/cmdsettings.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

class LocalMinute : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
    }
    std::optional<std::string> saved_;
};

TEST_F(LocalMinute, ZonesAndRange) {
    constexpr std::int64_t kMax = 910'692'730'085;      // the last second with a file time
    constexpr std::int64_t kMin = -11'644'473'600;      // 1601-01-01 00:00 UTC
    struct Case {
        const char* tz;
        std::int64_t seconds;
        const char* want;
    };
    const Case cases[] = {
        {"UTC0", 0, "1970-01-01 00:00"},
        {"<+01>-1", 0, "1970-01-01 01:00"},           // one hour east of UTC
        {"<-0530>5:30", 0, "1969-12-31 18:30"},
        {"UTC0", 59, "1970-01-01 00:00"},             // seconds are dropped, not rounded
        {"UTC0", 1'700'000'000, "2023-11-14 22:13"},
        {"UTC0", -1, "1969-12-31 23:59"},
        {"UTC0", kMin, "1601-01-01 00:00"},
        {"UTC0", kMin - 1, ""},
        {"UTC0", kMax + 1, ""},
        {"UTC0", std::numeric_limits<std::int64_t>::max(), ""},
        {"UTC0", std::numeric_limits<std::int64_t>::min(), ""},
        // Daylight saving by the zone's rules for the date: Central Europe, winter and summer.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1'704'067'200, "2024-01-01 01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1'719'792'000, "2024-07-01 02:00"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        EXPECT_EQ(format_local_minute(c.seconds), c.want) << c.tz << " " << c.seconds;
    }
    ::setenv("TZ", "UTC0", 1);
    EXPECT_EQ(format_local_minute(kMax).substr(0, 6), "30828-");  // year 30828, five digits
}

}  // namespace
}  // namespace vesk
