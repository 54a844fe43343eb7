// Path texts against a Windows disk: absolute forms by the system's full-path rule, missing
// names kept below the deepest folder that exists (down to the drive's root), the long-path
// forms, and what the system counts as absolute.
#include "files/resolve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/browse.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string random_suffix() {
    unsigned char bytes[6];
    EXPECT_TRUE(platform::system_random(bytes, sizeof bytes).ok());
    std::string text;
    for (unsigned char b : bytes) text += "0123456789abcdef"[b & 15];
    return text;
}

class WindowsResolve : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vesk-resolve-win32-" + random_suffix());
        fs::create_directories(dir_ / "sub");
        text_ = dir_.string();  // C:\users\...\Temp\vesk-resolve-win32-...
        real_ = resolve_path(text_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    std::string text_;
    std::string real_;
};

TEST_F(WindowsResolve, MissingNamesStayBelowTheirDrive) {
    ASSERT_EQ(real_.substr(1, 2), ":/") << real_;
    EXPECT_EQ(resolve_path(text_ + "\\sub\\missing\\deeper.txt"), real_ + "/sub/missing/deeper.txt");
    EXPECT_EQ(resolve_path(text_ + "/missing"), real_ + "/missing");
    EXPECT_EQ(resolve_path("\\\\?\\" + text_ + "\\missing"), real_ + "/missing");
    EXPECT_EQ(resolve_path(text_ + "\\sub\\..\\missing"), real_ + "/missing");
    // A folder missing right below the root: the walk ends at the drive's root, C:/.
    const std::string drive = real_.substr(0, 2);
    const std::string top = "vesk-no-such-folder-" + random_suffix();
    EXPECT_EQ(resolve_path(drive + "\\" + top + "\\x"), drive + "/" + top + "/x");
}

TEST_F(WindowsResolve, AbsoluteFormsByTheFullPathRule) {
    EXPECT_EQ(absolute_slash_path("C:\\a\\.\\b\\..\\c"), "C:/a/c");
    EXPECT_EQ(absolute_slash_path("//?/C:/x/y"), "C:/x/y");
    EXPECT_EQ(absolute_slash_path("\\\\srv\\share\\d\\..\\e"), "//srv/share/e");
    auto cwd = platform::current_directory();
    ASSERT_TRUE(cwd.ok());
    EXPECT_EQ(absolute_slash_path("rel\\x"), absolute_slash_path(*cwd) + "/rel/x");
    // Rooted without a drive: on the working directory's drive.
    EXPECT_EQ(absolute_slash_path("\\top"), absolute_slash_path(*cwd).substr(0, 2) + "/top");
}

TEST_F(WindowsResolve, ALongPathFormJoinedWithSlashes) {
    // The program joins names with "/"; behind "\\?\" the system would take that "/" as part
    // of a name.
    {
        auto file = platform::open_file(dir_ / "sub" / "f.txt", platform::OpenFor::WriteTruncate);
        ASSERT_TRUE(file.ok()) << file.error().text();
    }
    auto seen = platform::path_attributes("\\\\?\\" + text_ + "\\sub/f.txt", true);
    ASSERT_TRUE(seen.ok()) << seen.error().text();
    EXPECT_TRUE(seen->regular);
}

TEST(WindowsAbsolutePath, WhatTheSystemCountsAsAbsolute) {
    const struct {
        const char* path;
        bool absolute;
    } cases[] = {
        {"C:\\x", true}, {"c:/x", true}, {"C:\\", true}, {"\\\\server\\share\\x", true},
        {"//server/share", true}, {"\\\\?\\C:\\x", true}, {"\\x", false}, {"/x", false},
        {"C:x", false}, {"C:", false}, {"x\\y", false}, {"", false}, {"\\\\\\x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::is_absolute_path(c.path), c.absolute) << c.path;
}

}  // namespace
}  // namespace vesk
