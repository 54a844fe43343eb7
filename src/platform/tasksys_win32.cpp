// The scheduled-task system facts on Windows; see tasksys.h.
#define SECURITY_WIN32
#include <windows.h>
#include <security.h>

#include <string>
#include <vector>

#include "platform/tasksys.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

// Where the tools lie below the system folder.
constexpr std::wstring_view kSchtasksFile = L"schtasks.exe";
constexpr std::wstring_view kPowerShellFile = L"WindowsPowerShell\\v1.0\\powershell.exe";
// The longest path GetModuleFileNameW is given room for, in UTF-16 units.
constexpr DWORD kLongestPathUnits = 32768;

}  // namespace

std::optional<std::string> system_tool_path(std::string_view name) {
    std::wstring_view file;
    if (name == kSchtasksTool) {
        file = kSchtasksFile;
    } else if (name == kPowerShellTool) {
        file = kPowerShellFile;
    } else {
        return std::nullopt;
    }
    wchar_t folder[MAX_PATH + 1];
    const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::nullopt;
    std::wstring path(folder, n);
    if (path.back() != L'\\') path += L'\\';
    path += file;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return to_utf8(path);
}

bool task_scheduler_available() { return true; }

Result<std::string> current_user_sam_name() {
    ULONG size = 0;
    ::GetUserNameExW(NameSamCompatible, nullptr, &size);
    if (size == 0) return last_windows_error();
    std::wstring name(size, L'\0');
    if (!::GetUserNameExW(NameSamCompatible, name.data(), &size)) return last_windows_error();
    name.resize(size);
    return to_utf8(name);
}

Result<std::string> current_exe_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return last_windows_error();
        if (n < buffer.size()) {
            buffer.resize(n);
            return to_utf8(buffer);
        }
        if (buffer.size() >= kLongestPathUnits) return windows_error(ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(buffer.size() * 2);
    }
}

unsigned console_output_code_page() { return ::GetConsoleOutputCP(); }

std::optional<std::string> multibyte_to_utf8(unsigned code_page, std::string_view bytes) {
    if (code_page == 0 || bytes.empty() || bytes.size() > 0x7FFFFFFF) return std::nullopt;
    const int size = static_cast<int>(bytes.size());
    const int units = ::MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
    if (units <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    if (::MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), units) != units) return std::nullopt;
    // Strictly: an unpaired surrogate fails the whole text.
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), units, nullptr, 0, nullptr,
                                        nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), units, out.data(), n, nullptr, nullptr);
    return out;
}

bool is_sharing_violation(const Error& error) { return error.os_code() == ERROR_SHARING_VIOLATION; }

}  // namespace vesk::platform
