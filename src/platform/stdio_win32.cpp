// Standard streams on Windows: the wide command line, binary mode, the log file as standard
// output and error (shared for reading, writing and deletion), standard input read to its end.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>

#include "platform/stdio.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t kChunkBytes = 65'536;

// The log file for appending: created when missing, never truncated, no folder made; every
// write lands at the end whoever else writes to it.
Result<HANDLE> open_for_appending(const std::string& path) {
    const std::wstring wide = TRY(wide_path(path));
    HANDLE h = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_windows_error();
    return h;
}

}  // namespace

std::vector<std::string> process_arguments(int argc, const char* const* argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (wide == nullptr) {
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
        return args;
    }
    for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

void use_binary_standard_streams() {
    ::_setmode(0, _O_BINARY);
    ::_setmode(1, _O_BINARY);
    ::_setmode(2, _O_BINARY);
}

Result<void> check_appendable(const std::string& path) {
    HANDLE h = TRY(open_for_appending(path));
    ::CloseHandle(h);
    return ok();
}

Result<void> redirect_output_to_file(const std::string& path) {
    HANDLE h = TRY(open_for_appending(path));
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return Error::from_errno(EMFILE);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    int failure = 0;
    if (::_dup2(fd, 1) != 0 || ::_dup2(fd, 2) != 0) failure = errno;
    ::_close(fd);  // closes h too
    if (failure != 0) return Error::from_errno(failure);
    // The system's own standard handles follow, for what writes to them directly.
    if (!::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1))) ||
        !::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2))))
        return last_windows_error();
    // The C runtime of Windows has no line buffering (_IOLBF is full buffering there):
    // unbuffered, each print reaches the file as it is made.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return ok();
}

std::string read_standard_input(std::size_t limit) {
    std::string bytes;
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return bytes;
    while (bytes.size() < limit) {
        const std::size_t old = bytes.size();
        bytes.resize(old + std::min(kChunkBytes, limit - old));
        DWORD n = 0;
        const BOOL read = ::ReadFile(in, bytes.data() + old, static_cast<DWORD>(bytes.size() - old), &n, nullptr);
        bytes.resize(old + (read ? n : 0));
        if (!read || n == 0) break;  // the end, a closed pipe, or a failure: what was read
    }
    return bytes;
}

void exit_process_now(int code) {
    std::fflush(nullptr);
    // No library shutdown and no thread joined, as _exit(2) does on POSIX.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    ::_exit(code);
}

}  // namespace vesk::platform
