// File stamps on Windows: size, last-write and change times and identity of the path itself,
// read through a handle opened for its attributes only, without following a reparse point.
#include <windows.h>

#include "platform/filestamp.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

constexpr std::int64_t kEpochDifference = 116444736000000000LL;

std::int64_t nanoseconds_of(LARGE_INTEGER t) { return (t.QuadPart - kEpochDifference) * 100; }

}  // namespace

Result<std::optional<FileStamp>> file_stamp(const Path& path) {
    const std::wstring wide = TRY(wide_path(path.native()));
    HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<FileStamp>();
        return windows_error(code);
    }
    File file(h);
    FILE_BASIC_INFO basic;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandle(h, &info))
        return last_windows_error();
    FileStamp stamp;
    stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modified_ns = nanoseconds_of(basic.LastWriteTime);
    stamp.changed_ns = nanoseconds_of(basic.ChangeTime);
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return std::optional<FileStamp>(stamp);
}

}  // namespace vesk::platform
