// OS error values from errno numbers, the same on every system: "<text> (os error N)" and the
// kind the number maps to. Only the text comes from the system (os_error.h).
#include <cerrno>
#include <string>

#include "base/result.h"
#include "platform/os_error.h"

namespace vesk {

namespace platform {

ErrorKind kind_of_errno(int code) {
    switch (code) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EEXIST: return ErrorKind::AlreadyExists;
        case ENOTDIR: return ErrorKind::NotADirectory;
        case EISDIR: return ErrorKind::IsADirectory;
        case EINVAL: return ErrorKind::InvalidInput;
        case EINTR: return ErrorKind::Interrupted;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EAGAIN: return ErrorKind::WouldBlock;
        case EPIPE: return ErrorKind::BrokenPipe;
        case ECONNREFUSED: return ErrorKind::ConnectionRefused;
        case ECONNRESET: return ErrorKind::ConnectionReset;
        case ENOSYS:
        case EOPNOTSUPP: return ErrorKind::Unsupported;
        default: return ErrorKind::Other;
    }
}

}  // namespace platform

Error Error::from_errno(int code) {
    Error e(platform::errno_text(code) + " (os error " + std::to_string(code) + ")",
            platform::kind_of_errno(code));
    e.os_code_ = code;
    return e;
}

}  // namespace vesk
