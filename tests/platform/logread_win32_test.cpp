// Link texts on Windows: read_link of a symbolic link gives the name it leads to, and nothing
// for a plain file or folder. The links are made by the system's own calls where it makes
// them; under Wine, whose CreateSymbolicLinkW makes nothing, a Unix symbolic link made in the
// prefix's drive by the Linux `ln` is tried as well.
#include "platform/logread.h"

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/widetext_win32.h"
#include "support/win32_tests.h"

namespace vesk::platform {
namespace {

using support::random_suffix;

using support::under_wine;

// Wine gives the Unix name of a path through an export of its kernel32.
std::optional<std::string> unix_name(const std::wstring& path) {
    using UnixName = char* (*)(const wchar_t*);
    auto get = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (get == nullptr) return std::nullopt;
    char* name = get(path.c_str());
    if (name == nullptr) return std::nullopt;
    std::string text(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return text;
}

// Runs the Linux `ln -s target link` from this Windows program and waits until the link is
// there. Neither its exit code nor its end comes back through Wine (the process handle is
// signalled at once): the link's name is looked for instead, for up to 10 s.
bool unix_symlink(const std::string& target, const std::string& link, const std::wstring& windows_name) {
    std::wstring line = L"/bin/ln -s \"" + to_wide(target) + L"\" \"" + to_wide(link) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(L"Z:\\bin\\ln", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &info))
        return false;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    WIN32_FIND_DATAW data;
    for (const auto until = ::GetTickCount64() + 10000; ::GetTickCount64() < until; ::Sleep(20)) {
        HANDLE find = ::FindFirstFileW(windows_name.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) continue;
        ::FindClose(find);
        return true;
    }
    return false;
}

class Links : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t buf[MAX_PATH + 1];
        dir_ = std::wstring(buf, ::GetTempPathW(MAX_PATH + 1, buf)) + L"vesk-links-" + to_wide(random_suffix());
        ASSERT_TRUE(::CreateDirectoryW(dir_.c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW((dir_ + L"\\target").c_str(), nullptr));
        HANDLE h = ::CreateFileW((dir_ + L"\\file.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ::CloseHandle(h);
    }
    void TearDown() override {
        for (const wchar_t* name : {L"\\link", L"\\rel", L"\\file.txt"}) ::DeleteFileW((dir_ + name).c_str());
        for (const wchar_t* name : {L"\\link", L"\\rel", L"\\target", L""}) ::RemoveDirectoryW((dir_ + name).c_str());
    }
    std::string text(const wchar_t* name) const { return to_utf8(dir_ + name); }
    std::wstring dir_;
};

TEST_F(Links, PlainFilesAndFoldersHaveNoLinkText) {
    EXPECT_EQ(read_link(text(L"\\file.txt")), std::nullopt);
    EXPECT_EQ(read_link(text(L"\\target")), std::nullopt);
    EXPECT_EQ(read_link(text(L"\\missing")), std::nullopt);
}

TEST_F(Links, ASymbolicLinkMadeByTheSystemGivesItsTarget) {
    const std::wstring target = dir_ + L"\\target";
    const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    const BOOL made = ::CreateSymbolicLinkW((dir_ + L"\\link").c_str(), target.c_str(), flags);
    if (!made) GTEST_SKIP() << "no symbolic link may be made here (error " << ::GetLastError() << ")";
    if (::GetFileAttributesW((dir_ + L"\\link").c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "Wine 8's CreateSymbolicLinkW answers success but makes nothing: the name does not exist";
    EXPECT_EQ(read_link(text(L"\\link")), to_utf8(target));
    auto attrs = probe_path(utf8_path(text(L"\\link")));
    ASSERT_TRUE(attrs.ok()) << attrs.error().text();
    EXPECT_TRUE(attrs->reparse_point);
}

// What Wine makes of a Unix symbolic link in its drive: a link with an absolute Unix target
// and one with a relative target, both to a folder beside them.
TEST_F(Links, AUnixLinkInWinesDrive) {
    if (!under_wine()) GTEST_SKIP() << "a Unix symbolic link exists under Wine only";
    auto folder = unix_name(dir_);
    ASSERT_TRUE(folder.has_value());
    ASSERT_TRUE(unix_symlink(*folder + "/target", *folder + "/link", dir_ + L"\\link")) << "ln made no link";
    ASSERT_TRUE(unix_symlink("target", *folder + "/rel", dir_ + L"\\rel")) << "ln made no link";
    const DWORD listed = ::GetFileAttributesW((dir_ + L"\\link").c_str());
    ASSERT_NE(listed, INVALID_FILE_ATTRIBUTES) << ::GetLastError();
    auto attrs = probe_path(utf8_path(text(L"\\link")));
    ASSERT_TRUE(attrs.ok()) << attrs.error().text();
    // What a handle opened on the link itself says.
    HANDLE h = ::CreateFileW((dir_ + L"\\link").c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const BOOL tagged = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
    std::vector<char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD n = 0;
    const BOOL read = ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                        static_cast<DWORD>(data.size()), &n, nullptr);
    const DWORD read_error = read ? 0 : ::GetLastError();
    ::CloseHandle(h);
    ASSERT_TRUE(tagged);
    if (!read && !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // The handle is the folder the link leads to: every check by handle sees that folder.
        EXPECT_FALSE(attrs->reparse_point);
        EXPECT_EQ(read_link(text(L"\\link")), std::nullopt);
        EXPECT_EQ(read_link(text(L"\\rel")), std::nullopt);
        GTEST_SKIP() << "Wine 8 lists a Unix symbolic link with attributes 0x" << std::hex << listed
                     << " (reparse point and directory) in its directory entry, but a handle opened on it with "
                        "FILE_FLAG_OPEN_REPARSE_POINT opens what it leads to (attributes 0x"
                     << tag.FileAttributes << ", reparse tag 0x" << tag.ReparseTag << std::dec
                     << ") and FSCTL_GET_REPARSE_POINT fails with error " << read_error
                     << ": read_link finds no link text there";
    }
    EXPECT_TRUE(attrs->reparse_point);
    auto absolute = read_link(text(L"\\link"));
    ASSERT_TRUE(absolute.has_value());
    EXPECT_NE(absolute->find("target"), std::string::npos) << *absolute;
    auto relative = read_link(text(L"\\rel"));
    ASSERT_TRUE(relative.has_value());
    EXPECT_NE(relative->find("target"), std::string::npos) << *relative;
}

}  // namespace
}  // namespace vesk::platform
