// The system random source on Linux: getrandom(2), else /dev/urandom.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "platform/random.h"

namespace vesk::platform {

namespace {

bool fill_from_getrandom(unsigned char* out, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Result<void> fill_from_urandom(unsigned char* out, std::size_t size) {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::from_errno(errno);
    while (size > 0) {
        ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error e = n < 0 ? Error::from_errno(errno)
                            : fail("/dev/urandom ended", ErrorKind::UnexpectedEof);
            ::close(fd);
            return e;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

}  // namespace

Result<void> system_random(unsigned char* out, std::size_t size) {
    // A failed getrandom may have filled part of the buffer: the second generator fills all of
    // it again.
    if (fill_from_getrandom(out, size)) return {};
    return fill_from_urandom(out, size);
}

}  // namespace vesk::platform
