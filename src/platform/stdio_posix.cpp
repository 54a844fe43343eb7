#include "platform/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>

namespace vesk::platform {

namespace {

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t kAppendMode = 0666;  // narrowed by the umask

}  // namespace

std::vector<std::string> process_arguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

void use_binary_standard_streams() {}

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

std::string read_standard_input(std::size_t limit) {
    std::string bytes;
    constexpr std::size_t kChunk = 65'536;
    while (bytes.size() < limit) {
        const std::size_t old = bytes.size();
        bytes.resize(old + std::min(kChunk, limit - old));
        const ssize_t n = ::read(STDIN_FILENO, bytes.data() + old, bytes.size() - old);
        if (n < 0 && errno == EINTR) {
            bytes.resize(old);
            continue;
        }
        bytes.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n <= 0) break;
    }
    return bytes;
}

void exit_process_now(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace vesk::platform
