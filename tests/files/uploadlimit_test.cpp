// The upload limit: the environment's fixed value, the state file's setting, the default.
#include "files/uploadlimit.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

TEST(UploadLimitTest, EnvironmentValues) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> bytes;
        bool blank;
    };
    const std::vector<Case> cases = {
        {"5", 5 * kMebibyte, false},       {" 256\t", 256 * kMebibyte, false},
        {"+1", kMebibyte, false},          {"007", 7 * kMebibyte, false},
        {"\u3000" "20\u00a0", 20 * kMebibyte, false},
        {"", std::nullopt, true},          {" \n ", std::nullopt, true},
        {"0", std::nullopt, false},        {"257", std::nullopt, false},
        {"-5", std::nullopt, false},       {"+", std::nullopt, false},
        {"++5", std::nullopt, false},      {"5.0", std::nullopt, false},
        {"1_0", std::nullopt, false},      {"5 MB", std::nullopt, false},
        {"99999999999999999999999", std::nullopt, false},
    };
    for (const Case& c : cases) {
        const UploadEnvLimit parsed = parse_upload_max_mb(c.value);
        EXPECT_EQ(parsed.bytes, c.bytes) << c.value;
        EXPECT_EQ(parsed.blank, c.blank) << c.value;
    }
    EXPECT_EQ(parse_upload_max_mb(" 5x ").trimmed, "5x");
}

TEST(UploadLimitTest, StateFileSetting) {
    const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> cases = {
        {R"({"settings": {"upload_max_mb": 8}})", 8 * kMebibyte},
        {R"({"version": 1, "settings": {"a": 1, "upload_max_mb": 256}})", 256 * kMebibyte},
        {R"({"settings": {"upload_max_mb": 1}})", kMebibyte},
        {R"({"settings": {"upload_max_mb": 0}})", std::nullopt},
        {R"({"settings": {"upload_max_mb": 257}})", std::nullopt},
        {R"({"settings": {"upload_max_mb": 8.0}})", std::nullopt},
        {R"({"settings": {"upload_max_mb": 8e0}})", std::nullopt},
        {R"({"settings": {"upload_max_mb": -8}})", std::nullopt},
        {R"({"settings": {"upload_max_mb": "8"}})", std::nullopt},
        {R"({"settings": {"upload_max_mb": true}})", std::nullopt},
        {R"({"settings": {"upload_max_mb": null}})", std::nullopt},
        {R"({"settings": {}})", std::nullopt},
        {R"({"settings": [8]})", std::nullopt},
        {R"({"upload_max_mb": 8})", std::nullopt},
        {R"([{"settings": {"upload_max_mb": 8}}])", std::nullopt},
        {R"({"settings": {"upload_max_mb": 8}} x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(upload_limit_from_state_text(text), expected) << text;
}

// Replaces the file as the state store saves it: a new file renamed over the old one.
void save(const std::filesystem::path& file, std::string_view text) {
    const auto temp = file.string() + ".tmp";
    support::write_file(temp, text);
    std::filesystem::rename(temp, file);
}

TEST(UploadLimitTest, TheStateFileIsReadOnlyWhenItChanged) {
    if (upload_max_mb_env()) GTEST_SKIP() << "VESK_UPLOAD_MAX_MB fixes the limit for this process";
    support::TempDir dir("vesk-uploadlimit");
    ASSERT_TRUE(dir.made());
    const auto file = dir.path() / "state.json";
    save(file, R"({"settings": {"upload_max_mb": 100}})");
    const std::uint64_t reads = upload_limit_state_reads();
    EXPECT_EQ(upload_limit_bytes(file), 100 * kMebibyte);
    EXPECT_EQ(upload_limit_bytes(file), 100 * kMebibyte);
    EXPECT_EQ(upload_limit_state_reads(), reads + 1) << "two reads of an unchanged file parse it once";

    // A save of the same size at the same time still has a new file index.
    const auto modified = std::filesystem::last_write_time(file);
    save(file, R"({"settings": {"upload_max_mb": 200}})");
    std::filesystem::last_write_time(file, modified);
    EXPECT_EQ(upload_limit_bytes(file), 200 * kMebibyte);
    EXPECT_EQ(upload_limit_state_reads(), reads + 2);

    // A missing file leaves the entry as it was: the file back unchanged is not read again.
    std::filesystem::rename(file, dir.path() / "away.json");
    EXPECT_EQ(upload_limit_bytes(file), kUploadDefaultBytes);
    std::filesystem::rename(dir.path() / "away.json", file);
    EXPECT_EQ(upload_limit_bytes(file), 200 * kMebibyte);
    EXPECT_EQ(upload_limit_state_reads(), reads + 2);

    // A file that is not JSON is remembered as giving the default.
    save(file, "{broken");
    EXPECT_EQ(upload_limit_bytes(file), kUploadDefaultBytes);
    EXPECT_EQ(upload_limit_bytes(file), kUploadDefaultBytes);
    EXPECT_EQ(upload_limit_state_reads(), reads + 3);
}

TEST(UploadLimitTest, LimitInForce) {
    if (upload_max_mb_env()) GTEST_SKIP() << "VESK_UPLOAD_MAX_MB fixes the limit for this process";
    support::TempDir dir("vesk-uploadlimit");
    ASSERT_TRUE(dir.made());
    const auto file = dir.path() / "state.json";
    EXPECT_EQ(upload_limit_bytes(file), kUploadDefaultBytes);  // missing
    EXPECT_EQ(upload_limit_bytes(Path()), kUploadDefaultBytes);
    save(file, R"({"settings": {"upload_max_mb": 3}})");
    EXPECT_EQ(upload_limit_bytes(file), 3 * kMebibyte);
    save(file, R"({"settings": {"upload_max_mb": 4}})");
    EXPECT_EQ(upload_limit_bytes(file), 4 * kMebibyte);
    save(file, "not json");
    EXPECT_EQ(upload_limit_bytes(file), kUploadDefaultBytes);
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_EQ(upload_limit_bytes(file), kUploadDefaultBytes);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The environment is read once per process: each case runs in a fresh child of its own.
TEST(UploadLimitDeathTest, EnvironmentFixesTheLimitForTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            support::set_env_var(kUploadMaxMbEnv, " 5 ");
            bool held = upload_max_mb_env() == 5 * kMebibyte;
            support::set_env_var(kUploadMaxMbEnv, "9");
            held = held && upload_max_mb_env() == 5 * kMebibyte &&
                   upload_limit_bytes(Path("/nonexistent/state.json")) == 5 * kMebibyte;
            std::_Exit(held ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(
        {
            support::set_env_var(kUploadMaxMbEnv, " 300 ");
            const bool absent = !upload_max_mb_env() && !upload_max_mb_env();
            std::_Exit(absent ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^vesk: VESK_UPLOAD_MAX_MB=300 is not a whole number from 1 to 256; ignored \\(the app's "
        "setting, or 20 MB\\)\n$");
    EXPECT_EXIT(
        {
            support::set_env_var(kUploadMaxMbEnv, "  ");
            std::_Exit(upload_max_mb_env() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace vesk
