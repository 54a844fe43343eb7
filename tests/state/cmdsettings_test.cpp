// Settings as text, certificate paths and device id text.
#include "state/cmdsettings.h"

#include <cstdlib>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.h"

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
        support::set_env_var("XDG_CONFIG_HOME", "/tmp/vesk-cmdsettings-cfg");
        support::unset_env_var("APPDATA");
    }
};

TEST_F(CertPaths, DefaultsInTheConfigurationDirectory) {
    const auto paths = gateway_cert_paths();
    // Joined with the system's separator ("/" on POSIX, "\" on Windows).
    const std::filesystem::path folder =
        std::filesystem::path("/tmp/vesk-cmdsettings-cfg") / "tavro-mobile";
    EXPECT_EQ(paths.cert.string(), (folder / "cert.pem").string());
    EXPECT_EQ(paths.key.string(), (folder / "key.pem").string());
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

}  // namespace
}  // namespace vesk
