// The file browser's services on Windows: final paths by handle, the working directory,
// listings of a directory's entries, and opens checked against the path's own attributes and
// then the handle's, so a pipe, a device or a reparse point named by the phone is never used.
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/browse.h"
#include "platform/ntfile_win32.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

enum class Wanted { File, Directory };

bool attributes_fit(DWORD attributes, Wanted wanted) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return wanted == Wanted::Directory ? directory : !directory && !(attributes & FILE_ATTRIBUTE_DEVICE);
}

// Opens what `path` names when its own attributes (read from its directory entry, nothing
// opened) fit, and checks the open handle again: the object can change between the two.
Result<std::optional<File>> open_checked(std::string_view path, Wanted wanted) {
    const std::wstring wide = TRY(wide_path(path));
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return last_windows_error();
    if (!attributes_fit(data.dwFileAttributes, wanted)) return std::optional<File>();
    const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (wanted == Wanted::Directory ? FILE_FLAG_BACKUP_SEMANTICS : 0);
    const DWORD access = wanted == Wanted::Directory
                             ? FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE
                             : GENERIC_READ;
    HANDLE h = ::CreateFileW(wide.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_windows_error();
    File file(h);
    auto attrs = TRY(file_attributes(file));
    const bool fits = wanted == Wanted::Directory ? attrs.directory && !attrs.reparse_point : attrs.regular;
    if (!fits) return std::optional<File>();
    return std::optional<File>(std::move(file));
}

}  // namespace

std::optional<std::string> canonical_path(std::string_view path) {
    if (path.empty()) return std::nullopt;
    auto final = final_path_following(path);
    if (!final) return std::nullopt;
    return final.release_value();
}

Result<std::string> current_directory() {
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    for (;;) {
        if (n == 0) return last_windows_error();
        std::wstring buf(n, L'\0');
        const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
        if (got == 0) return last_windows_error();
        if (got < n) {
            buf.resize(got);
            return to_utf8(buf);
        }
        n = got;  // it changed between the calls
    }
}

Result<std::string> absolute_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return windows_error(ERROR_INVALID_NAME);
    // Backslashes throughout: Windows reads "/" as "\" here, and Wine reads a text led by "/"
    // as a Unix path (drive Z:) instead of a rooted one.
    std::wstring wide = to_wide(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    for (;;) {
        if (n == 0) return last_windows_error();
        std::wstring full(n, L'\0');
        const DWORD got = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
        if (got == 0) return last_windows_error();
        if (got < n) {
            full.resize(got);
            return to_utf8(full);
        }
        n = got;  // the working directory changed between the calls
    }
}

bool is_absolute_path(std::string_view path) {
    const auto slash = [&](std::size_t i) { return i < path.size() && (path[i] == '/' || path[i] == '\\'); };
    const auto letter = [&](std::size_t i) {
        return i < path.size() && ((path[i] >= 'A' && path[i] <= 'Z') || (path[i] >= 'a' && path[i] <= 'z'));
    };
    if (letter(0) && path.size() > 1 && path[1] == ':') return slash(2);
    return slash(0) && slash(1) && path.size() > 2 && !slash(2);  // a share, or a \\?\ or \\.\ form
}

Result<std::vector<std::string>> list_directory(std::string_view path, std::size_t max_names) {
    std::wstring pattern = TRY(wide_path(path));
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    std::vector<std::string> names;
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return names;
        return windows_error(err);
    }
    DWORD err = ERROR_NO_MORE_FILES;
    do {
        if (names.size() >= max_names) break;
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(to_utf8(name));
        if (!::FindNextFileW(find, &data)) {
            err = ::GetLastError();
            break;
        }
    } while (true);
    ::FindClose(find);
    if (names.size() < max_names && err != ERROR_NO_MORE_FILES) return windows_error(err);
    return names;
}

Result<std::optional<File>> open_regular_file(std::string_view path) { return open_checked(path, Wanted::File); }

Result<std::optional<File>> open_plain_directory(std::string_view path) {
    return open_checked(path, Wanted::Directory);
}

Result<std::size_t> read_at(const File& file, std::uint64_t offset, char* into, std::size_t size) {
    // A read at an offset moves a synchronous handle's position: it is put back.
    LARGE_INTEGER zero{}, position{};
    const bool kept = ::SetFilePointerEx(file.native(), zero, &position, FILE_CURRENT) != 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    const BOOL read = ::ReadFile(file.native(), into, chunk, &n, &at);
    const DWORD err = read ? ERROR_SUCCESS : ::GetLastError();
    if (kept) ::SetFilePointerEx(file.native(), position, nullptr, FILE_BEGIN);
    if (!read) {
        if (err == ERROR_HANDLE_EOF) return std::size_t{0};
        return windows_error(err);
    }
    return static_cast<std::size_t>(n);
}

std::optional<Result<std::size_t>> read_at_if_ready(const File&, std::uint64_t, char*, std::size_t) {
    // Windows cannot say whether a read would wait for the disk without making it.
    return std::nullopt;
}

Result<File> duplicate_file(const File& file) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), file.native(), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return last_windows_error();
    return File(copy);
}

}  // namespace vesk::platform
