// Reads of the agents' logs and of link texts on Windows.
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/logread.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

// The reparse data of a symbolic link or a junction, as FSCTL_GET_REPARSE_POINT gives it.
struct ReparseHeader {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
};
constexpr std::size_t kSymlinkFlagsBytes = 4;  // a symbolic link has flags before its names

}  // namespace

Result<File> open_following(std::string_view path) {
    const std::wstring wide = TRY(wide_path(path));
    // Shared for reading, writing and deletion: the agent writing its log, rotating or removing
    // it, is never held up by this reader. No handle is inherited.
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_windows_error();
    return File(h);
}

std::optional<std::string> read_link(std::string_view path) {
    auto wide = wide_path(path);
    if (!wide) return std::nullopt;
    HANDLE h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    File file(h);
    std::vector<std::uint64_t> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE / 8);
    DWORD n = 0;
    if (!::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size() * 8), &n, nullptr) ||
        n < sizeof(ReparseHeader))
        return std::nullopt;
    ReparseHeader header;
    std::memcpy(&header, buffer.data(), sizeof header);
    std::size_t names_at = sizeof header;
    if (header.tag == IO_REPARSE_TAG_SYMLINK) {
        names_at += kSymlinkFlagsBytes;
    } else if (header.tag != IO_REPARSE_TAG_MOUNT_POINT) {
        return std::nullopt;  // neither a link nor a junction
    }
    const auto* bytes = reinterpret_cast<const char*>(buffer.data());
    // The name to show; the substitute name ("\??\C:\...") where a tool left it empty.
    WORD offset = header.print_offset, length = header.print_length;
    if (length == 0) {
        offset = header.substitute_offset;
        length = header.substitute_length;
    }
    if (names_at + offset + length > n || length % 2 != 0) return std::nullopt;
    std::wstring name(length / 2, L'\0');
    std::memcpy(name.data(), bytes + names_at + offset, length);
    if (name.starts_with(L"\\??\\")) name.erase(0, 4);
    return to_utf8(name);
}

}  // namespace vesk::platform
