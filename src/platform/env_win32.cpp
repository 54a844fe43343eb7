// The process environment on Windows: the wide environment block, read as UTF-8.
#include <windows.h>

#include <string>

#include "platform/env.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

constexpr const char* kComputerNameVariable = "COMPUTERNAME";

}  // namespace

std::optional<std::string> get_env(const char* name) {
    const std::wstring wide_name = to_wide(name);
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0) {
        // An empty value answers 0 too, without an error.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // The value may change between the calls: ask again until it fits.
    for (;;) {
        std::wstring value(n, L'\0');
        const DWORD got = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
        if (got == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (got < n) {
            value.resize(got);
            return to_utf8(value);
        }
        n = got;
    }
}

std::optional<std::string> computer_name() {
    if (auto set = get_env(kComputerNameVariable)) return set;
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size)) return std::nullopt;
    return to_utf8(std::wstring_view(name, size));
}

}  // namespace vesk::platform
