// Paths outside ASCII on Windows: a folder named with a Latin letter, Japanese and an emoji
// (a surrogate pair in UTF-16), made by the test with the system's own wide call; the
// program's UTF-8 texts reach it and come back from it unchanged through private files,
// listings, the current directory and the state paths taken from APPDATA and USERPROFILE.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "files/resolve.h"
#include "platform/browse.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/widetext_win32.h"
#include "support/win32_tests.h"
#include "state/paths.h"
#include "state/platform_fs.h"
#include "state/state.h"

namespace vesk {
namespace {

// "é", "日本" and U+1F600 in UTF-8, and the same name in UTF-16 written out unit by unit.
constexpr char kName[] = "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80";
constexpr wchar_t kWideName[] = {L'c', L'a', L'f', 0x00E9, L'-', 0x65E5, 0x672C, L'-', 0xD83D, 0xDE00, 0};

using support::random_suffix;

std::wstring temp_folder() {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    return std::wstring(buf, n);
}

// Restores a variable of the environment when the test ends.
class EnvGuard {
public:
    explicit EnvGuard(const wchar_t* name) : name_(name) {
        wchar_t buf[32768];
        const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
        if (n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) saved_ = std::wstring(buf, n);
    }
    ~EnvGuard() { ::SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }
    void set(const std::string& utf8) { ::SetEnvironmentVariableW(name_, platform::to_wide(utf8).c_str()); }
    void unset() { ::SetEnvironmentVariableW(name_, nullptr); }

private:
    const wchar_t* name_;
    std::optional<std::wstring> saved_;
};

// <temp>\vesk-wide-<random>\<kName>, made with CreateDirectoryW; texts as UTF-8 with "\".
class WideFolder : public ::testing::Test {
protected:
    void SetUp() override {
        outer_ = temp_folder() + L"vesk-wide-" + platform::to_wide(random_suffix());
        make_own_folder(outer_);
        wide_ = outer_ + L"\\" + kWideName;
        make_own_folder(wide_);
        text_ = platform::to_utf8(wide_);
        ASSERT_NE(text_.find(kName), std::string::npos);
    }
    void TearDown() override {
        ::SetCurrentDirectoryW(temp_folder().c_str());
        remove_tree(outer_);
    }
    // A folder only the user may use, as the folders of a Windows profile are; the private
    // folders made below it then pass their checks. (Wine gives a new folder a mode from the
    // umask, "other" bits read back as Everyone, and passes that on to what is made in it.)
    static void make_own_folder(const std::wstring& path) {
        ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr)) << ::GetLastError();
        auto user = platform::current_user_sid();
        ASSERT_TRUE(user.ok()) << user.error().text();
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + platform::to_wide(*user) + L")";
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(
            ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
        const BOOL set = ::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, sd);
        ::LocalFree(sd);
        ASSERT_TRUE(set) << ::GetLastError();
    }
    static void remove_tree(const std::wstring& dir) {
        WIN32_FIND_DATAW data;
        HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring full = dir + L"\\" + name;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(full);
                else ::DeleteFileW(full.c_str());
            } while (::FindNextFileW(find, &data));
            ::FindClose(find);
        }
        ::RemoveDirectoryW(dir.c_str());
    }
    bool wide_exists(const std::wstring& path) const {
        return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    std::wstring outer_;
    std::wstring wide_;  // the folder as the system names it
    std::string text_;   // the same as the program's UTF-8
};

TEST(WidePath, TextAndPathConvertExactly) {
    const Path path = utf8_path(kName);
    EXPECT_EQ(path.native(), std::wstring(kWideName));
    EXPECT_EQ(path_utf8(path), kName);
    EXPECT_EQ(path_utf8(Path(std::wstring(kWideName))), kName);
    // Joins keep it: a name joined below a folder, the last name and the parent of a path.
    const Path joined = utf8_path("C:\\x") / utf8_path(kName) / "f.txt";
    EXPECT_EQ(path_utf8(joined), std::string("C:\\x\\") + kName + "\\f.txt");
    EXPECT_EQ(path_utf8(joined.parent_path().filename()), kName);
    // A lone surrogate that the system may hold in a name becomes U+FFFD.
    EXPECT_EQ(path_utf8(Path(std::wstring{L'a', 0xD800, L'b'})), "a\xEF\xBF\xBD" "b");
}

TEST_F(WideFolder, PrivateFilesAreWrittenAndReadBack) {
    const Path dir = utf8_path(text_ + "\\" + kName);
    ASSERT_TRUE(ensure_private_dir(dir).ok());
    ASSERT_TRUE(wide_exists(wide_ + L"\\" + kWideName)) << "the folder made has the name given";
    const Path file = dir / utf8_path(std::string(kName) + ".json");
    auto written = write_file_with_mode(file, "{\"x\": 1}", 0600);
    ASSERT_TRUE(written.ok()) << written.error().text();
    EXPECT_TRUE(wide_exists(wide_ + L"\\" + kWideName + L"\\" + kWideName + L".json"));
    auto read = platform::read_user_file(file, 1024);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, "{\"x\": 1}");
    auto opened = platform::open_file(file, platform::OpenFor::Read);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto final_path = final_path_of_handle(*opened);
    ASSERT_TRUE(final_path.has_value());
    EXPECT_NE(final_path->find(std::string(kName) + "/" + kName + ".json"), std::string::npos) << *final_path;
}

TEST_F(WideFolder, ListingsGiveTheNamesAsUtf8) {
    const std::wstring inner = wide_ + L"\\" + kWideName + L".txt";
    HANDLE h = ::CreateFileW(inner.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ::CloseHandle(h);
    ASSERT_TRUE(::CreateDirectoryW((wide_ + L"\\" + kWideName).c_str(), nullptr));
    const std::vector<std::string> expected{kName, std::string(kName) + ".txt"};

    auto names = platform::directory_names(utf8_path(text_));
    ASSERT_TRUE(names.ok()) << names.error().text();
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, expected);

    auto listed = platform::list_directory(text_);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(*listed, expected);

    // The names listed open again as they were given.
    auto file = platform::open_regular_file(text_ + "\\" + expected[1]);
    ASSERT_TRUE(file.ok()) << file.error().text();
    EXPECT_TRUE(file->has_value());
    EXPECT_TRUE(platform::stat_path(utf8_path(text_) / utf8_path(expected[0])).ok());
}

TEST_F(WideFolder, TheCurrentDirectoryBelowIt) {
    ASSERT_TRUE(::SetCurrentDirectoryW(wide_.c_str()));
    auto cwd = platform::current_directory();
    ASSERT_TRUE(cwd.ok()) << cwd.error().text();
    EXPECT_EQ(*cwd, text_);
    std::string slashed = text_;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT_EQ(absolute_slash_path("new.txt"), slashed + "/new.txt");
    // A relative name opens below it.
    auto written = write_file_with_mode(utf8_path("here.txt"), "x", 0600);
    ASSERT_TRUE(written.ok()) << written.error().text();
    EXPECT_TRUE(wide_exists(wide_ + L"\\here.txt"));
    const std::string resolved = resolve_path("here.txt");
    EXPECT_NE(resolved.find(std::string(kName) + "/here.txt"), std::string::npos) << resolved;
}

TEST_F(WideFolder, StatePathsBelowAppdataAndTheProfile) {
    EnvGuard xdg(L"XDG_CONFIG_HOME"), appdata(L"APPDATA"), profile(L"USERPROFILE");
    xdg.unset();
    make_own_folder(wide_ + L"\\Roaming");
    appdata.set(text_ + "\\Roaming");
    profile.set(text_);
    EXPECT_EQ(path_utf8(config_dir()), text_ + "\\Roaming");
    EXPECT_EQ(config_dir().native(), wide_ + L"\\Roaming");
    EXPECT_EQ(path_utf8(default_state_path()), text_ + "\\Roaming\\tavro-mobile\\state.json");
    EXPECT_EQ(home_dir().native(), wide_);
    EXPECT_EQ(home_dir_text(), text_);
    EXPECT_EQ(path_utf8(home_path(".cache/x")), text_ + "/.cache/x");

    // The state folder is made where APPDATA says and the state file lands in it.
    auto store = open_state();
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_EQ(store->path().native(), wide_ + L"\\Roaming\\tavro-mobile\\state.json");
    auto saved = save_state(*store);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_TRUE(wide_exists(wide_ + L"\\Roaming\\tavro-mobile\\state.json"));
}

}  // namespace
}  // namespace vesk
