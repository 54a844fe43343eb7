// POSIX implementation of platform/dirwalk.h.
#include "platform/dirwalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace vesk::platform {

namespace {

// A name the system can take: no NUL inside.
bool usable(std::string_view text) { return text.find('\0') == std::string_view::npos; }

}  // namespace

Result<std::string> real_path(std::string_view path) {
    if (!usable(path)) return Error::from_errno(EINVAL);
    const std::string name(path);
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(name.c_str(), nullptr), std::free);
    if (!resolved) return Error::from_errno(errno);
    return std::string(resolved.get());
}

Result<File> open_root_directory() {
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    return File(fd);
}

Result<File> open_subdirectory(const File& dir, std::string_view name) {
    if (!usable(name) || name.find('/') != std::string_view::npos) return Error::from_errno(EINVAL);
    const std::string text(name);
    const int fd = ::openat(dir.native(), text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        // With O_DIRECTORY, Linux reports a link as "not a directory": name it as the link it is.
        struct stat info {};
        if (code == ENOTDIR && ::fstatat(dir.native(), text.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            return Error::from_errno(ELOOP);
        return Error::from_errno(code);
    }
    return File(fd);
}

Result<void> make_subdirectory(const File& dir, std::string_view name, unsigned mode) {
    if (!usable(name) || name.find('/') != std::string_view::npos) return Error::from_errno(EINVAL);
    const std::string text(name);
    if (::mkdirat(dir.native(), text.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return Error::from_errno(errno);
    return {};
}

}  // namespace vesk::platform
