// The file services on Windows: handles opened without following reparse points and shared
// for reading, writing and deletion, attributes and identity from GetFileInformationByHandle,
// owner and access list from the security services, byte-range locks (LockFileEx) and the
// rename by handle that replaces its target in one step.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/sddl.h"
#include "platform/security_win32.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

// Every open shares read, write and delete: another process may read, replace or remove the
// file while this one holds it (a reader never blocks a save).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The walk over a private directory's parents: READ_CONTROL | FILE_READ_ATTRIBUTES |
// FILE_TRAVERSE.
constexpr DWORD kWalkAccess = 0x200A0;
// A private directory itself: adding and removing entries, traversal, attributes, and its
// access list read and written.
constexpr DWORD kPrivateDirAccess = 0x600E6;
// The source of a rename: read, write and delete.
constexpr DWORD kRenameSourceAccess = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
// Bytes asked of one ReadFile or WriteFile.
constexpr DWORD kChunkBytes = 64 * 1024;
// The first buffer for GetFinalPathNameByHandleW, in UTF-16 units.
constexpr DWORD kFinalPathUnits = 260;
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;
// The rename information class that takes flags (FILE_RENAME_INFO in its Ex use).
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kFlagsNoFollow = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

struct Opening {
    DWORD access;
    DWORD disposition;
    DWORD flags;
};

Result<File> create_file(const std::wstring& path, const Opening& how) {
    HANDLE h = ::CreateFileW(path.c_str(), how.access, kShareAll, nullptr, how.disposition,
                             how.flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_windows_error();
    return File(h);
}

Result<std::wstring> wide_of(const Path& path) { return wide_path(path.native()); }

void split_time(const FILETIME& t, std::int64_t& seconds, std::uint32_t& nanoseconds) {
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) -
        kEpochDifference;
    std::int64_t s = ticks / 10000000;
    std::int64_t rest = ticks % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --s;
    }
    seconds = s;
    nanoseconds = static_cast<std::uint32_t>(rest * 100);
}

// The object the path names, itself, for its attributes only.
Result<File> open_as_itself(const std::wstring& path) {
    return create_file(path, {FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING, kFlagsNoFollow});
}

Result<void> cut_to_zero(const File& file) {
    FILE_ALLOCATION_INFO allocation{};
    if (::SetFileInformationByHandle(file.native(), FileAllocationInfo, &allocation, sizeof allocation))
        return {};
    FILE_END_OF_FILE_INFO end{};
    if (::SetFileInformationByHandle(file.native(), FileEndOfFileInfo, &end, sizeof end)) return {};
    return last_windows_error();
}

// Attributes from a directory entry, for a path that cannot be opened at all.
Result<FileAttributes> attributes_from_entry(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return last_windows_error();
    ::FindClose(find);
    FileAttributes a;
    a.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    a.reparse_point = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    a.regular = !a.directory && !a.reparse_point;
    a.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    split_time(data.ftLastWriteTime, a.modified_seconds, a.modified_nanoseconds);
    return a;  // the entry gives neither identity nor link count
}

Result<std::string> read_limited(HANDLE h, std::size_t limit, std::uint64_t size_hint) {
    std::string out;
    if (size_hint > 0) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint, limit)));
    std::vector<char> buf(kChunkBytes);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf.data(), kChunkBytes, &n, nullptr)) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
            return windows_error(err);
        }
        if (n == 0) break;
        if (n > limit - out.size())
            return fail("file is larger than " + std::to_string(limit) + " bytes", ErrorKind::InvalidData);
        out.append(buf.data(), n);
    }
    return out;
}

}  // namespace

void File::close() {
    if (handle_ != kNone) {
        ::CloseHandle(handle_);
        handle_ = kNone;
    }
}

Result<File> open_file(const Path& path, OpenFor how, unsigned /*create_mode*/) {
    const std::wstring wide = TRY(wide_of(path));
    bool file_expected = true;
    Opening opening{};
    switch (how) {
        case OpenFor::Read:
            opening = {GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT};
            break;
        case OpenFor::ReadWrite:
            opening = {kRenameSourceAccess, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT};
            break;
        case OpenFor::LockFile:
            opening = {GENERIC_ALL, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT};
            break;
        case OpenFor::CreateNew:
            opening = {GENERIC_ALL, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT};
            file_expected = false;
            break;
        case OpenFor::WriteTruncate: {
            auto file = create_file(wide, {GENERIC_ALL, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT});
            if (file.ok()) {
                if (::GetLastError() == ERROR_ALREADY_EXISTS) TRY(cut_to_zero(*file));
                return file;
            }
            if (file.error().os_code() == ERROR_ACCESS_DENIED) {
                auto itself = open_as_itself(wide);
                if (itself.ok()) return itself;
            }
            return file;
        }
        case OpenFor::Directory:
        case OpenFor::DirectoryThroughLink: {
            // The rights a private directory needs where they are to be had; the walk's
            // read-only rights on a parent the user may not change.
            const DWORD flags = how == OpenFor::Directory ? kFlagsNoFollow : FILE_FLAG_BACKUP_SEMANTICS;
            auto dir = create_file(wide, {kPrivateDirAccess, OPEN_EXISTING, flags});
            if (dir.ok() || dir.error().os_code() != ERROR_ACCESS_DENIED) return dir;
            return create_file(wide, {kWalkAccess, OPEN_EXISTING, flags});
        }
        case OpenFor::Probe: return open_as_itself(wide);
    }
    auto file = create_file(wide, opening);
    if (file.ok() || !file_expected) return file;
    // A directory where a file was expected cannot be opened as a file (access denied): it
    // opens as itself, so the caller's attribute test reports what is there. A lock file is
    // only ever written: a directory in its place is the failure itself.
    if (file.error().os_code() == ERROR_ACCESS_DENIED && how != OpenFor::LockFile) {
        auto itself = open_as_itself(wide);
        if (itself.ok()) {
            auto attrs = file_attributes(*itself);
            if (attrs.ok() && (attrs->directory || attrs->reparse_point)) return itself;
        }
    }
    return file;
}

Result<FileAttributes> file_attributes(const File& file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file.native(), &info)) return last_windows_error();
    FileAttributes a;
    a.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    a.reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (a.reparse_point) {
        FILE_ATTRIBUTE_TAG_INFO tag;
        if (!::GetFileInformationByHandleEx(file.native(), FileAttributeTagInfo, &tag, sizeof tag))
            return last_windows_error();
    }
    a.regular = !a.directory && !a.reparse_point && ::GetFileType(file.native()) == FILE_TYPE_DISK;
    a.links = info.nNumberOfLinks;
    // A file removed or replaced while it is open keeps its handle, but no name any more.
    FILE_STANDARD_INFO standard;
    if (::GetFileInformationByHandleEx(file.native(), FileStandardInfo, &standard, sizeof standard) &&
        standard.DeletePending)
        a.links = 0;
    a.volume = info.dwVolumeSerialNumber;
    a.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    a.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    split_time(info.ftLastWriteTime, a.modified_seconds, a.modified_nanoseconds);
    return a;
}

Result<FileAttributes> probe_path(const Path& path) { return path_attributes(path_utf8(path), false); }

Result<FileAttributes> stat_path(const Path& path) { return path_attributes(path_utf8(path), true); }

Result<FileAttributes> path_attributes(std::string_view path, bool follow_links) {
    const std::wstring wide = TRY(wide_path(path));
    const DWORD flags = follow_links ? FILE_FLAG_BACKUP_SEMANTICS : kFlagsNoFollow;
    auto opened = create_file(wide, {0, OPEN_EXISTING, flags});
    if (!opened.ok()) {
        const int code = opened.error().os_code();
        if (!follow_links && (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)) {
            auto entry = attributes_from_entry(wide);
            if (entry.ok()) return entry;
        }
        return opened.release_error();
    }
    return file_attributes(*opened);
}

Result<SecurityInfo> file_security(const File& file) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    const DWORD rc = ::GetSecurityInfo(file.native(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                       nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return windows_error(rc);
    auto info = security_of_descriptor(sd);
    ::LocalFree(sd);
    return info;
}

Result<std::string> current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return last_windows_error();
    struct TokenCloser {
        HANDLE h;
        ~TokenCloser() { ::CloseHandle(h); }
    } closer{token};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return last_windows_error();
    std::vector<std::uint64_t> buffer((size + 7) / 8);  // 8-byte aligned
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &size))
        return last_windows_error();
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    return sid_to_string(user->User.Sid);
}

Result<void> apply_private_access(const File& file, unsigned mode) {
    const std::string user = TRY(current_user_sid());
    return apply_dacl_text(file, private_dacl_text(user, mode));
}

Result<void> write_all(const File& file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(file.native(), bytes.data(), chunk, &n, nullptr)) return last_windows_error();
        if (n == 0) return fail("failed to write whole buffer", ErrorKind::WriteZero);
        bytes.remove_prefix(n);
    }
    return {};
}

Result<std::string> read_all(const File& file) {
    return read_at_most(file, std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_at_most(const File& file, std::size_t limit) {
    LARGE_INTEGER size{};
    std::uint64_t hint = 0;
    if (::GetFileType(file.native()) == FILE_TYPE_DISK && ::GetFileSizeEx(file.native(), &size))
        hint = static_cast<std::uint64_t>(size.QuadPart);
    return read_limited(file.native(), limit, hint);
}

Result<std::string> read_user_file(const Path& path, std::size_t limit) {
    const std::wstring wide = TRY(wide_of(path));
    auto file = TRY(create_file(wide, {GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS}));
    auto attrs = TRY(file_attributes(file));
    if (!attrs.regular) return fail("not a regular file", ErrorKind::InvalidInput);
    return read_at_most(file, limit);
}

Result<void> flush_to_disk(const File& file) {
    if (!::FlushFileBuffers(file.native())) return last_windows_error();
    return {};
}

Result<void> lock_exclusive(const File& file) {
    for (;;) {
        OVERLAPPED at{};  // offset 0
        if (::LockFileEx(file.native(), LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0xFFFFFFFF, &at))
            return {};
        Error error = last_windows_error();
        if (error.kind() != ErrorKind::Interrupted) return error;
    }
}

Result<void> rename_into(const File& source, const Path& /*source_path*/, const File& directory,
                         const std::string& name) {
    // The rename goes through the source's own handle, so no path can be swapped under it;
    // the new name is the directory's final path, so no link on the way to it is followed.
    TRY(flush_to_disk(source));
    auto folder = reported_final_path(directory);
    if (!folder) return fail("无法确认目标目录", ErrorKind::PermissionDenied);
    std::wstring target = to_wide(*folder);
    if (!target.empty() && target.back() != L'\\' && target.back() != L'/') target += L'\\';
    target += to_wide(name);
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    // FILE_RENAME_INFO with its name in place, and one zero unit after the name.
    std::vector<std::uint64_t> buffer((offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t) + 7) / 8,
                                      0);
    auto* record = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS: the target is
    // replaced in one step, also while another process has it open.
    record->Flags = 0x1 | 0x2;
    record->RootDirectory = nullptr;
    record->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(record->FileName, target.data(), name_bytes);
    const DWORD size = static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t));
    if (::SetFileInformationByHandle(source.native(), kFileRenameInfoEx, record, size)) return {};
    const DWORD err = ::GetLastError();
    if (err != ERROR_INVALID_PARAMETER) return windows_error(err);
    // A system without the extended rename (Windows 10 before 1709, Wine 8) refuses its class
    // as a parameter: the classic rename of the same handle, replacing the target, is the
    // nearest (the target's own open handles then keep it from being replaced).
    record->Flags = 0;
    record->ReplaceIfExists = TRUE;
    if (!::SetFileInformationByHandle(source.native(), FileRenameInfo, record, size))
        return last_windows_error();
    return {};
}

std::optional<std::string> reported_final_path(const File& file) {
    std::wstring buf(kFinalPathUnits, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(file.native(), buf.data(), kFinalPathUnits, 0);
    if (n == 0) return std::nullopt;
    if (n >= kFinalPathUnits) {
        const DWORD needed = n;
        buf.assign(needed + 1, L'\0');
        n = ::GetFinalPathNameByHandleW(file.native(), buf.data(), needed + 1, 0);
        if (n == 0 || n > needed) return std::nullopt;
    }
    buf.resize(n);
    return to_utf8(buf);
}

Result<bool> link_is_trusted(const Path& /*path*/) {
    // Windows has no owner rule that makes a reparse point safe to follow: every one is refused.
    return false;
}

Result<void> create_directory(const Path& path, unsigned /*mode*/) {
    // No security attributes: the new directory takes what its parent passes down.
    const std::wstring wide = TRY(wide_of(path));
    if (!::CreateDirectoryW(wide.c_str(), nullptr)) return last_windows_error();
    return {};
}

Result<std::vector<std::string>> directory_names(const Path& path) {
    std::wstring pattern = TRY(wide_of(path));
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<std::string> names;
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return names;  // nothing matched: an empty directory
        return windows_error(err);
    }
    do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(to_utf8(name));
    } while (::FindNextFileW(find, &data));
    const DWORD err = ::GetLastError();
    ::FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return windows_error(err);
    return names;
}

Result<void> remove_file(const Path& path) {
    const std::wstring wide = TRY(wide_of(path));
    if (!::DeleteFileW(wide.c_str())) return last_windows_error();
    return {};
}

}  // namespace vesk::platform

namespace vesk {

Path utf8_path(std::string_view text) { return Path(platform::to_wide(text)); }

std::string path_utf8(const Path& path) { return platform::to_utf8(path.native()); }

}  // namespace vesk
