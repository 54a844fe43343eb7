// OS error values on Windows: the system's message for a Windows error code and its number,
// and the kind it maps to; the C runtime's text for an errno value.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/widetext_win32.h"

namespace vesk {

namespace {

ErrorKind kind_of_windows_error(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:     // 2
        case ERROR_PATH_NOT_FOUND:     // 3
        case ERROR_INVALID_DRIVE:      // 15
        case ERROR_BAD_NETPATH:        // 53
        case ERROR_BAD_NET_NAME:       // 67
            return ErrorKind::NotFound;
        case ERROR_FILE_EXISTS:        // 80
        case ERROR_ALREADY_EXISTS:     // 183
            return ErrorKind::AlreadyExists;
        case ERROR_ACCESS_DENIED:      // 5
            return ErrorKind::PermissionDenied;
        case ERROR_DIRECTORY:          // 267
            return ErrorKind::NotADirectory;
        case ERROR_INVALID_PARAMETER:  // 87
        case ERROR_INVALID_NAME:       // 123
            return ErrorKind::InvalidInput;
        case ERROR_BROKEN_PIPE:        // 109
        case ERROR_NO_DATA:            // 232
            return ErrorKind::BrokenPipe;
        case ERROR_OPERATION_ABORTED:  // 995
            return ErrorKind::Interrupted;
        case WAIT_TIMEOUT:             // 258
        case ERROR_SEM_TIMEOUT:        // 121
        case WSAETIMEDOUT:
            return ErrorKind::TimedOut;
        case ERROR_NOT_SUPPORTED:      // 50
        case ERROR_CALL_NOT_IMPLEMENTED:
            return ErrorKind::Unsupported;
        case WSAEWOULDBLOCK:
            return ErrorKind::WouldBlock;
        case WSAEINTR:
            return ErrorKind::Interrupted;
        case WSAECONNREFUSED:
            return ErrorKind::ConnectionRefused;
        case WSAECONNRESET:
            return ErrorKind::ConnectionReset;
        case WSAEACCES:
            return ErrorKind::PermissionDenied;
        case WSAEADDRINUSE:
            return ErrorKind::AlreadyExists;
        default:
            return ErrorKind::Other;
    }
}

// The system's message for the code, in the user's language, its line break removed; "Unknown
// error" with the code when the system has none.
std::string windows_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide;
    if (n != 0 && text != nullptr) wide.assign(text, n);
    if (text != nullptr) ::LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
        wide.pop_back();
    if (wide.empty()) return "Unknown error " + std::to_string(code);
    return platform::to_utf8(wide);
}

}  // namespace

Error Error::from_windows_error(unsigned long code) {
    Error e(windows_message(code) + " (os error " + std::to_string(code) + ")",
            kind_of_windows_error(code));
    e.os_code_ = static_cast<int>(code);
    return e;
}

namespace platform {

std::string errno_text(int code) {
    char buf[256] = {};
    if (::strerror_s(buf, sizeof buf, code) != 0) buf[0] = '\0';
    return buf;
}

Error windows_error(unsigned long code) { return Error::from_windows_error(code); }

Error last_windows_error() { return Error::from_windows_error(::GetLastError()); }

}  // namespace platform

}  // namespace vesk
