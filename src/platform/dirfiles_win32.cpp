// Directory-relative files on Windows: creates and links by name inside a held directory
// handle, and read-only views of open files (file mappings).
#include <windows.h>

#include <string>

#include "platform/dirfiles.h"
#include "platform/ntfile_win32.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Where the names begin after the root: "C:\", "\\server\share\", "\\?\C:\" or
// "\\?\UNC\server\share\".
std::size_t first_name_at(const std::wstring& path) {
    std::size_t at = 0;
    int root_parts = 0;  // names that belong to the root
    if (path.starts_with(L"\\\\?\\UNC\\")) {
        at = 8;
        root_parts = 2;
    } else if (path.starts_with(L"\\\\?\\")) {
        at = 4;
        root_parts = 1;
    } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        at = 2;
        root_parts = 2;
    } else if (path.size() >= 2 && path[1] == L':') {
        at = 2;
    }
    for (int part = 0; part < root_parts; ++part) {
        while (at < path.size() && !is_separator(path[at])) ++at;
        while (at < path.size() && is_separator(path[at])) ++at;
    }
    while (at < path.size() && is_separator(path[at])) ++at;
    return at;
}

}  // namespace

Result<void> create_directories(std::string_view path) {
    const std::wstring wide = TRY(wide_path(path));
    for (std::size_t end = first_name_at(wide); end <= wide.size(); ++end) {
        if (end < wide.size() && !is_separator(wide[end])) continue;
        if (end == 0 || is_separator(wide[end - 1])) continue;
        const std::wstring prefix = wide.substr(0, end);
        if (::CreateDirectoryW(prefix.c_str(), nullptr)) continue;
        const DWORD err = ::GetLastError();
        // An existing directory, also one reached through a link, is fine.
        const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
        if ((err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) &&
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        return windows_error(err);
    }
    return {};
}

Result<File> open_directory_no_follow(std::string_view path) {
    const std::wstring wide = TRY(wide_path(path));
    HANDLE h = ::CreateFileW(wide.c_str(),
                             FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_READ_ATTRIBUTES |
                                 READ_CONTROL | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_windows_error();
    File dir(h);
    auto attrs = TRY(file_attributes(dir));
    if (attrs.reparse_point) return windows_error(kErrorStoppedOnLink);
    if (!attrs.directory) return windows_error(ERROR_DIRECTORY);
    return dir;
}

Result<File> create_file_in(const File& directory, const std::string& name, unsigned mode) {
    auto file = TRY(open_relative(directory, name, RelativeOpen::NewFile));
    // The mode's private access list: only the user, and everyone reading where it asks.
    TRY(apply_private_access(file, mode));
    return file;
}

Result<void> link_file_into(const File& file, const File& directory, const std::string& name) {
    return link_relative(file, directory, name);
}

Result<ReadOnlyMapping> ReadOnlyMapping::map(const File& file, std::size_t length) {
    if (length == 0) return ReadOnlyMapping(nullptr, 0);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.native(), &size)) return last_windows_error();
    if (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) < length)
        return fail("file is shorter than " + std::to_string(length) + " bytes", ErrorKind::UnexpectedEof);
    HANDLE mapping = ::CreateFileMappingW(file.native(), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return last_windows_error();
    void* address = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, length);
    const DWORD err = ::GetLastError();
    ::CloseHandle(mapping);  // the view keeps the mapping
    if (address == nullptr) return windows_error(err);
    return ReadOnlyMapping(address, length);
}

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}

ReadOnlyMapping::~ReadOnlyMapping() {
    if (address_ != nullptr) ::UnmapViewOfFile(address_);
}

}  // namespace vesk::platform
