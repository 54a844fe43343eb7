// What of the OS error values differs per system: the C library's text for an errno value.
// The kinds of errno values and the form of the message are in os_error.cpp.
#pragma once

#include <string>

#include "base/result.h"

namespace vesk::platform {

// The C library's text for an errno value (strerror's); empty when it has none.
std::string errno_text(int code);

// The kind of an errno value: the same numbers on POSIX and in the Windows C runtime.
ErrorKind kind_of_errno(int code);

}  // namespace vesk::platform
