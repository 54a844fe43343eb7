// What a file test does that each system does its own way: planting a symbolic link, making a
// file private to the user, the identity of a file, and the words of an OS failure. On POSIX
// these are the plain calls; on Windows the calls of the platform layer or of the system.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "base/result.h"
#include "platform/fs.h"
#include "state/platform_fs.h"
#include "support/windows_h.h"

namespace vesk::support {

// Whether this runs under Wine (which names itself through an export of its ntdll): where
// Wine does not do what Windows does, a test skips with what was measured there.
inline bool under_wine() {
#if defined(_WIN32)
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Makes the symbolic link `link` to `target` (a directory link when `directory`). None when it
// was made, else why the system made none: the test then skips with that reason. On POSIX a
// link that cannot be made is a test failure (the call throws), never a skip.
inline std::optional<std::string> make_symlink(const std::filesystem::path& target,
                                               const std::filesystem::path& link,
                                               bool directory = false) {
#if defined(_WIN32)
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                        (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    if (!::CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), flags))
        return "no symbolic link may be made here (error " + std::to_string(::GetLastError()) + ")";
    // Measured under Wine 8: the call answers success and makes nothing.
    if (::GetFileAttributesW(link.wstring().c_str()) == INVALID_FILE_ATTRIBUTES)
        return "CreateSymbolicLinkW answered success but made no link (Wine 8 does so): "
               "the case needs a symbolic link";
    return std::nullopt;
#else
    if (directory) std::filesystem::create_directory_symlink(target, link);
    else std::filesystem::create_symlink(target, link);
    return std::nullopt;
#endif
}

// Gives an existing file or folder the private mode `mode` (0600, 0700, or 0644 for one that
// everyone may read): chmod on POSIX, the private access list of that mode on Windows.
inline void make_private(const std::filesystem::path& path, unsigned mode) {
#if defined(_WIN32)
    const bool folder = std::filesystem::is_directory(path);
    auto file = platform::open_file(
        path, folder ? platform::OpenFor::Directory : platform::OpenFor::LockFile);
    ASSERT_TRUE(file.ok()) << path << ": " << file.error().text();
    auto applied = platform::apply_private_access(*file, mode);
    ASSERT_TRUE(applied.ok()) << path << ": " << applied.error().text();
#else
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
#endif
}

// How private what the path leads to is, as a mode text: its permission bits on POSIX
// ("0600"); on Windows "0600" for a file and "0700" for a folder whose owner and access list
// pass the strict private check, else that check's refusal. For the private modes only.
inline std::string private_mode(const std::filesystem::path& path) {
#if defined(_WIN32)
    const bool folder = std::filesystem::is_directory(path);
    auto file = platform::open_file(path, folder ? platform::OpenFor::DirectoryThroughLink
                                                 : platform::OpenFor::Read);
    if (!file.ok()) return file.error().text();
    auto checked = check_owner_and_dacl(*file, true);
    if (!checked.ok()) return checked.error().text();
    return folder ? "0700" : "0600";
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "cannot stat " + path.string();
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
#endif
}

// The identity of what the path names (a link itself, not its target): device and inode on
// POSIX, volume serial and file index on Windows.
inline std::pair<std::uint64_t, std::uint64_t> file_identity(const std::filesystem::path& path) {
#if defined(_WIN32)
    auto attrs = platform::probe_path(path);
    EXPECT_TRUE(attrs.ok()) << path << ": " << attrs.error().text();
    if (!attrs.ok()) return {0, 0};
    return {attrs->volume, attrs->index};
#else
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
#endif
}

// The text of an OS failure as this system words it: `posix_text` on POSIX, the text of the
// Windows error `windows_code` on Windows.
inline std::string os_text(const std::string& posix_text, unsigned long windows_code) {
#if defined(_WIN32)
    (void)posix_text;
    return Error::from_windows_error(windows_code).text();
#else
    (void)windows_code;
    return posix_text;
#endif
}

}  // namespace vesk::support
