// The errno texts on POSIX: GNU strerror_r.
#include <cstring>
#include <string>

#include "platform/os_error.h"

namespace vesk::platform {

std::string errno_text(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    return strerror_r(code, buf, sizeof buf);
}

}  // namespace vesk::platform
