// Directory-relative opens and links through the native file calls of ntdll.
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ntfile_win32.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

// CreateDisposition and CreateOptions of NtCreateFile.
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kDirectoryFile = 0x00000001;
constexpr ULONG kSynchronousIoNonAlert = 0x00000020;
constexpr ULONG kNonDirectoryFile = 0x00000040;
constexpr ULONG kOpenForBackupIntent = 0x00004000;
constexpr ULONG kOpenReparsePoint = 0x00200000;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kObjCaseInsensitive = 0x40;

bool single_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

UNICODE_STRING counted(std::wstring& text) {
    UNICODE_STRING s;
    s.Buffer = text.data();
    s.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    s.MaximumLength = s.Length;
    return s;
}

}  // namespace

Result<File> open_relative(const File& directory, std::string_view name, RelativeOpen how) {
    if (!single_name(name)) return windows_error(ERROR_INVALID_NAME);
    std::wstring wide = to_wide(name);
    if (wide.size() * sizeof(wchar_t) > 0xFFFE) return windows_error(ERROR_FILENAME_EXCED_RANGE);
    UNICODE_STRING text = counted(wide);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, kObjCaseInsensitive, directory.native(), nullptr);
    ACCESS_MASK access = 0;
    ULONG disposition = kFileOpen;
    ULONG options = kSynchronousIoNonAlert | kOpenReparsePoint;
    switch (how) {
        case RelativeOpen::Directory:
            access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL |
                     FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | SYNCHRONIZE;
            options |= kDirectoryFile | kOpenForBackupIntent;
            break;
        case RelativeOpen::NewDirectory:
            access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
            disposition = kFileCreate;
            options |= kDirectoryFile | kOpenForBackupIntent;
            break;
        case RelativeOpen::NewFile:
            access = GENERIC_ALL | SYNCHRONIZE;
            disposition = kFileCreate;
            options |= kNonDirectoryFile;
            break;
    }
    HANDLE h = nullptr;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = ::NtCreateFile(&h, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                     kShareAll, disposition, options, nullptr, 0);
    if (how == RelativeOpen::Directory && status < 0 &&
        ::RtlNtStatusToDosError(status) == ERROR_ACCESS_DENIED) {
        // A directory the user may enter but not add to: opened for reading only.
        access &= ~static_cast<ACCESS_MASK>(FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY);
        status = ::NtCreateFile(&h, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                                disposition, options, nullptr, 0);
    }
    if (status < 0) return windows_error(::RtlNtStatusToDosError(status));
    return File(h);
}

Result<void> link_relative(const File& file, const File& directory, std::string_view name) {
    if (!single_name(name)) return windows_error(ERROR_INVALID_NAME);
    const std::wstring wide = to_wide(name);
    const std::size_t name_bytes = wide.size() * sizeof(wchar_t);
    std::vector<std::uint64_t> buffer((offsetof(FILE_LINK_INFORMATION, FileName) + name_bytes + 7) / 8 + 1, 0);
    auto* link = reinterpret_cast<FILE_LINK_INFORMATION*>(buffer.data());
    link->ReplaceIfExists = FALSE;
    link->RootDirectory = directory.native();
    link->FileNameLength = static_cast<ULONG>(name_bytes);
    std::memcpy(link->FileName, wide.data(), name_bytes);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        ::NtSetInformationFile(file.native(), &io, link,
                               static_cast<ULONG>(offsetof(FILE_LINK_INFORMATION, FileName) + name_bytes),
                               FileLinkInformation);
    if (status < 0) return windows_error(::RtlNtStatusToDosError(status));
    return {};
}

Result<std::string> final_path_following(std::string_view path) {
    const std::wstring wide = TRY(wide_path(path));
    if (wide.empty()) return windows_error(ERROR_PATH_NOT_FOUND);
    HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_windows_error();
    File file(h);
    if (auto final = reported_final_path(file)) return *final;
    return last_windows_error();
}

Result<bool> is_reparse_point(const File& file) {
    FILE_BASIC_INFO basic;
    if (!::GetFileInformationByHandleEx(file.native(), FileBasicInfo, &basic, sizeof basic))
        return last_windows_error();
    return (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace vesk::platform
