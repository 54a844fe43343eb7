// Settings as text, certificate paths, device id text and local minute stamps.
#include "state/cmdsettings.h"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

StateStore store_with(const Json& document) {
    StateStore store(Path("/nonexistent/state.json"));
    store.data() = document;
    return store;
}

TEST(GetSettingText, ValuesInPythonForms) {
    struct Case {
        const char* value;  // JSON text of the stored value
        const char* want;
    };
    const Case cases[] = {
        {R"("C:\\certs\\a.pem")", "C:\\certs\\a.pem"},
        {R"("  padded ")", "  padded "},
        {"8443", "8443"},
        {"-3", "-3"},
        {"1.5", "1.5"},
        {"1e100", "1e+100"},
        {"NaN", "nan"},  // true, and Python's repr
        {"true", "True"},
        {"[1, 2]", "[1, 2]"},
        {R"({"a": "b"})", "{'a': 'b'}"},
        {"0", ""},
        {"0.0", ""},
        {"-0.0", ""},
        {"false", ""},
        {"null", ""},
        {R"("")", ""},
        {"[]", ""},
        {"{}", ""},
    };
    for (const auto& c : cases) {
        Json doc = initial_state();
        auto value = parse_json(c.value);  // our reader: it takes NaN, as Python does
        ASSERT_TRUE(value.ok()) << c.value;
        doc["settings"]["port"] = *value;
        EXPECT_EQ(get_setting_text(store_with(doc), "port"), c.want) << c.value;
    }
}

TEST(GetSettingText, MissingOrOddSettings) {
    Json doc = initial_state();
    EXPECT_EQ(get_setting_text(store_with(doc), "port"), "");
    doc.erase("settings");
    EXPECT_EQ(get_setting_text(store_with(doc), "port"), "");
    doc["settings"] = Json::array({1});
    EXPECT_EQ(get_setting_text(store_with(doc), "port"), "");
    doc["settings"] = "port";
    EXPECT_EQ(get_setting_text(store_with(doc), "port"), "");
}

class CertPaths : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", "/tmp/vesk-cmdsettings-cfg", 1);
        ::unsetenv("APPDATA");
    }
};

TEST_F(CertPaths, DefaultsInTheConfigurationDirectory) {
    const auto paths = gateway_cert_paths();
    EXPECT_EQ(paths.cert.string(), "/tmp/vesk-cmdsettings-cfg/tavro-mobile/cert.pem");
    EXPECT_EQ(paths.key.string(), "/tmp/vesk-cmdsettings-cfg/tavro-mobile/key.pem");
}

TEST_F(CertPaths, CertFileSettingWinsWhenNotEmpty) {
    Json doc = initial_state();
    EXPECT_EQ(gateway_cert_file(store_with(doc)), gateway_cert_paths().cert);
    for (const char* empty : {"null", R"("")", "false"}) {
        doc["settings"]["cert_file"] = Json::parse(empty);
        EXPECT_EQ(gateway_cert_file(store_with(doc)), gateway_cert_paths().cert) << empty;
    }
    doc["settings"]["cert_file"] = "/etc/vesk/my cert.pem";
    EXPECT_EQ(gateway_cert_file(store_with(doc)).string(), "/etc/vesk/my cert.pem");
}

TEST(DeviceIdText, PythonStr) {
    struct Case {
        const char* device;
        const char* want;
    };
    const Case cases[] = {
        {R"({"id": "abc"})", "abc"},
        {R"({"id": ""})", ""},
        {R"({"name": "x"})", "None"},
        {R"({"id": null})", "None"},
        {R"({"id": 12})", "12"},
        {R"({"id": 2.0})", "2.0"},
        {R"({"id": false})", "False"},
        {R"({"id": ["a"]})", "['a']"},
        {R"([1])", "None"},
    };
    for (const auto& c : cases) EXPECT_EQ(device_id_text(Json::parse(c.device)), c.want) << c.device;
}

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
