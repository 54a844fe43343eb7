// Path texts against a Windows disk: absolute forms by the system's full-path rule (drive, UNC
// and "\\?\" paths as they are, a drive-relative "C:x" and a rooted "\x" as the system reads
// them), missing names kept below the deepest folder that exists and walking up no further
// than their drive, share or volume root, the long-path forms joined with "/", and what the
// system counts as absolute.
#include "files/resolve.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/browse.h"
#include "platform/fs.h"
#include "platform/widetext_win32.h"
#include "support/win32_tests.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using support::random_suffix;

std::string slashed(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The working directory is a new folder below the temporary folder (on drive C: in Wine's
// prefix) for each test; `cwd_` is its slash text as the system spells it.
class WindowsForms : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t buf[MAX_PATH + 1];
        const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
        before_.resize(::GetCurrentDirectoryW(0, nullptr));
        before_.resize(::GetCurrentDirectoryW(static_cast<DWORD>(before_.size()), before_.data()));
        dir_ = std::wstring(buf, n) + L"vesk-resolve-" + platform::to_wide(random_suffix());
        ASSERT_TRUE(::CreateDirectoryW(dir_.c_str(), nullptr));
        ASSERT_TRUE(::SetCurrentDirectoryW(dir_.c_str()));
        cwd_ = slashed(platform::to_utf8(dir_));
        ASSERT_EQ(cwd_.substr(0, 3), "C:/") << "the temporary folder is on drive C:";
    }
    void TearDown() override {
        ::SetCurrentDirectoryW(before_.c_str());
        ::RemoveDirectoryW((dir_ + L"\\sub").c_str());
        ::RemoveDirectoryW(dir_.c_str());
    }
    std::wstring before_;
    std::wstring dir_;
    std::string cwd_;
};

TEST_F(WindowsForms, AbsoluteFormsOfEachKindOfText) {
    const std::string parent = cwd_.substr(0, cwd_.rfind('/'));
    struct Case {
        std::string text, want;
    };
    const std::vector<Case> cases = {
        {"C:/x/./y", "C:/x/y"},
        {"c:\\x\\..\\y", "c:/y"},
        {"C:\\", "C:/"},
        {"C:/..", "C:/"},  // the system stops at the drive's root
        {"\\\\server\\share\\x\\..\\y", "//server/share/y"},
        {"//server/share", "//server/share"},
        {"\\\\?\\C:\\x\\.\\y", "C:/x/y"},
        {"//?/C:/x/./y", "C:/x/y"},
        {"\\\\?\\UNC\\srv\\share\\d", "//srv/share/d"},
        {"\\\\?\\Volume{abc}\\x\\..\\y", "//?/Volume{abc}/y"},
        // The working directory's drive for a rooted text, and its folder on that drive for
        // a text that names the drive without a slash.
        {"\\x\\y", "C:/x/y"},
        {"/x", "C:/x"},  // (Wine alone would read it as a Unix path, Z:/x)
        {"C:x", cwd_ + "/x"},
        {"C:", cwd_},
        // Another drive with no working directory of its own: its root.
        {"Z:x", "Z:/x"},
        {"rel\\a", cwd_ + "/rel/a"},
        {"..", parent},
        {"", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(absolute_slash_path(c.text), c.want) << c.text;
}

TEST_F(WindowsForms, RelativeFormsAcrossDrivesAndShares) {
    EXPECT_EQ(relative_path("C:/w/a/b", "C:/w"), "a/b");
    EXPECT_EQ(relative_path("C:/w", "C:/w/a"), "..");
    EXPECT_EQ(relative_path("C:/w", "c:\\w"), ".");
    EXPECT_EQ(relative_path("D:/x", "C:/w"), "D:/x");
    EXPECT_EQ(relative_path("\\\\srv\\share\\a", "//SRV/share"), "a");
    EXPECT_EQ(relative_path("sub\\x", "."), "sub/x");
    EXPECT_EQ(relative_path("C:sub", cwd_), "sub");
}

TEST_F(WindowsForms, MissingNamesWalkUpToTheirRoot) {
    ASSERT_TRUE(::CreateDirectoryW((dir_ + L"\\sub").c_str(), nullptr));
    const std::string canonical = resolve_path(cwd_);
    ASSERT_FALSE(canonical.empty());
    EXPECT_EQ(resolve_path("sub\\new\\deeper.txt"), canonical + "/sub/new/deeper.txt");
    EXPECT_EQ(resolve_path("C:sub/New"), canonical + "/sub/New");
    // Nothing below the drive's root exists: the root's canonical form and the names as given.
    const std::string none = "vesk-none-" + random_suffix();
    const std::string drive_root = resolve_path("C:\\");
    EXPECT_EQ(drive_root.substr(drive_root.size() - 1), "/") << drive_root;
    EXPECT_EQ(resolve_path("C:/" + none + "/a/B.txt"), drive_root + none + "/a/B.txt");
    EXPECT_EQ(resolve_path("\\" + none + "\\a"), drive_root + none + "/a");
    // A share that cannot be reached: its absolute form, never a folder of the drive.
    EXPECT_EQ(resolve_path("\\\\127.0.0.1\\" + none + "\\x\\..\\y"), "//127.0.0.1/" + none + "/y");
    EXPECT_EQ(resolve_path("//?/Volume{" + none + "}/x"), "//?/Volume{" + none + "}/x");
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
