// Reads of the agents' logs and of process links on POSIX.
#include "platform/logread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::platform {

namespace {

// Link texts longer than this are not read (Linux's own limit is PATH_MAX, 4096).
constexpr std::size_t kLinkTextMaxBytes = 64 * 1024;

}  // namespace

Result<File> open_following(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return Error::from_errno(EINVAL);
    const std::string name(path);
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::from_errno(errno);
    return File(fd);
}

std::optional<std::string> read_link(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string name(path);
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(name.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        // The text may have been cut: ask again with more room.
        if (target.size() >= kLinkTextMaxBytes) return std::nullopt;
        target.resize(target.size() * 2);
    }
}

}  // namespace vesk::platform
