// OS error values on POSIX: the errno's text and number, and the kind it maps to.
#include <cerrno>
#include <cstring>
#include <string>

#include "base/result.h"

namespace vesk {

namespace {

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

}  // namespace

Error Error::from_errno(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    Error e(std::string(text) + " (os error " + std::to_string(code) + ")", kind_of_errno(code));
    e.os_code_ = code;
    return e;
}

}  // namespace vesk
