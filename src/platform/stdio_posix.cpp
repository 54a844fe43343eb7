#include "platform/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vesk::platform {

namespace {

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t kAppendMode = 0666;  // narrowed by the umask

}  // namespace

Result<void> check_appendable(const std::string& path) {
    const int fd = ::open(path.c_str(), kAppendFlags, kAppendMode);
    if (fd < 0) return Error::from_errno(errno);
    ::close(fd);
    return ok();
}

Result<void> redirect_output_to_file(const std::string& path) {
    int fd = ::open(path.c_str(), kAppendFlags, kAppendMode);
    if (fd < 0) return Error::from_errno(errno);
    if (fd <= STDERR_FILENO) {
        // Standard output or error was closed and the file took its number: move it above.
        int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int saved = errno;
        ::close(fd);
        if (lifted < 0) return Error::from_errno(saved);
        fd = lifted;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    int failure = 0;
    if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) failure = errno;
    ::close(fd);
    if (failure != 0) return Error::from_errno(failure);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return ok();
}

}  // namespace vesk::platform
