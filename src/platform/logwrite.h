// The write of the log queue's writer thread, per system.
#pragma once

#include <string_view>

namespace vesk::platform {

// The numbers of standard output and standard error, the same for POSIX and the C runtime
// of Windows.
inline constexpr int kStandardOutputFd = 1;
inline constexpr int kStandardErrorFd = 2;

// Hands all of `bytes` to `fd`, waiting as long as it takes (the writer thread is the only one
// that waits on the output). A stream that fails (its reader gone, closed) loses the text.
void write_log_text(int fd, std::string_view bytes);

}  // namespace vesk::platform
