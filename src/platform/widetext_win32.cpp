// UTF-8 and UTF-16 conversions and the wide form of file paths on Windows.
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

// Paths of at least this many UTF-16 units need the "\\?\" form (MAX_PATH less the NUL).
constexpr std::size_t kClassicPathUnits = 259;

}  // namespace

std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

Result<std::wstring> wide_path(std::string_view path) { return wide_path(to_wide(path)); }

Result<std::wstring> wide_path(const std::wstring& given) {
    if (given.find(L'\0') != std::wstring::npos) return windows_error(ERROR_INVALID_NAME);
    std::wstring wide = given;
    if (wide.starts_with(L"\\\\?\\")) {
        // The system takes such a path as it is, "/" included, which no name may hold: the
        // program's own slash texts joined to one are turned back into "\\".
        std::replace(wide.begin() + 4, wide.end(), L'/', L'\\');
        return wide;
    }
    if (wide.size() < kClassicPathUnits) return wide;
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return last_windows_error();
    std::wstring full(needed, L'\0');
    const DWORD n = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (n == 0 || n >= needed) return last_windows_error();
    full.resize(n);
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace vesk::platform
