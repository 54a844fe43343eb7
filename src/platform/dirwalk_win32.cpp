// Windows implementation of platform/dirwalk.h: folders opened by name inside a held directory
// handle, never through a reparse point.
#include <windows.h>

#include <string>

#include "platform/dirwalk.h"
#include "platform/ntfile_win32.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

Result<std::string> real_path(std::string_view path) { return final_path_following(path); }

Result<File> open_root_directory() {
    // The root of the drive (or share) of the working directory.
    wchar_t root[MAX_PATH + 1];
    const DWORD n = ::GetFullPathNameW(L"\\", MAX_PATH + 1, root, nullptr);
    if (n == 0 || n > MAX_PATH) return last_windows_error();
    HANDLE h = ::CreateFileW(root, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_windows_error();
    return File(h);
}

Result<File> open_subdirectory(const File& dir, std::string_view name) {
    auto sub = TRY(open_relative(dir, name, RelativeOpen::Directory));
    // A link or junction opens as itself: refused as the link it is.
    if (TRY(is_reparse_point(sub))) return windows_error(kErrorStoppedOnLink);
    return sub;
}

Result<void> make_subdirectory(const File& dir, std::string_view name, unsigned /*mode*/) {
    auto made = open_relative(dir, name, RelativeOpen::NewDirectory);
    if (!made.ok() && made.error().kind() != ErrorKind::AlreadyExists) return made.release_error();
    return {};
}

}  // namespace vesk::platform
