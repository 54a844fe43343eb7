// The log queue's write on Windows: WriteFile on the handle behind the C runtime's descriptor
// (for 1 and 2 the standard output and error handles, which the log file's redirection keeps
// in step with them). The bytes go out as they are: no code page, no console mode.
#include "platform/logwrite.h"

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cstddef>

namespace vesk::platform {

void write_log_text(int fd, std::string_view bytes) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD n = 0;
        // Blocks while a pipe's reader does not read; fails once the reader is gone.
        if (!::WriteFile(handle, bytes.data(), chunk, &n, nullptr)) return;
        if (n == 0) {
            // A pipe left in non-blocking mode by whoever started us: give the reader a moment.
            ::Sleep(10);
            continue;
        }
        bytes.remove_prefix(n);
    }
}

}  // namespace vesk::platform
