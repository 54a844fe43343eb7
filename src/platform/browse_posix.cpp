// The file browser's services on POSIX.
#include "platform/browse.h"
#include "platform/dirnames_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace vesk::platform {

namespace {

// The path as a C string, or none when a NUL inside would cut it short.
std::optional<std::string> c_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(path);
}

// Opens what `path` names when its own metadata (links not followed) passes `wanted`, and
// checks the open handle again: the object can change between the two.
Result<std::optional<File>> open_checked(std::string_view path, int flags,
                                         bool (*wanted)(mode_t)) {
    const auto name = c_path(path);
    if (!name) return Error::from_errno(EINVAL);
    struct stat st;
    if (::lstat(name->c_str(), &st) != 0) return Error::from_errno(errno);
    if (!wanted(st.st_mode)) return std::optional<File>();
    int fd;
    do {
        fd = ::open(name->c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // ELOOP: the path became a link since; ENOTDIR: it is no longer a directory.
        if (errno == ELOOP || errno == ENOTDIR) return std::optional<File>();
        return Error::from_errno(errno);
    }
    File file(fd);
    if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
    if (!wanted(st.st_mode)) return std::optional<File>();
    return std::optional<File>(std::move(file));
}

bool is_regular(mode_t mode) { return S_ISREG(mode); }
bool is_directory(mode_t mode) { return S_ISDIR(mode); }

}  // namespace

std::optional<std::string> canonical_path(std::string_view path) {
    const auto name = c_path(path);
    if (!name || name->empty()) return std::nullopt;
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(name->c_str(), nullptr), std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

Result<std::string> current_directory() {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::char_traits<char>::length(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE) return Error::from_errno(errno);
        buf.resize(buf.size() * 2);
    }
}

Result<std::string> absolute_path(std::string_view path) {
    // "\" separates as "/" does in the program's path texts.
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (!text.empty() && text.front() == '/') return text;
    std::string joined = TRY(current_directory());
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += text;
    return joined;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::vector<std::string>> list_directory(std::string_view path, std::size_t max_names) {
    const auto name = c_path(path);
    if (!name) return Error::from_errno(EINVAL);
    int fd;
    do {
        fd = ::open(name->c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::from_errno(errno);
    return names_in_directory(fd, max_names);
}

Result<std::optional<File>> open_regular_file(std::string_view path) {
    return open_checked(path, O_RDONLY, is_regular);
}

Result<std::optional<File>> open_plain_directory(std::string_view path) {
    return open_checked(path, O_RDONLY | O_DIRECTORY, is_directory);
}

Result<std::size_t> read_at(const File& file, std::uint64_t offset, char* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::pread(file.native(), into, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::from_errno(errno);
    }
}

std::optional<Result<std::size_t>> read_at_if_ready(const File& file, std::uint64_t offset, char* into,
                                                    std::size_t size) {
    iovec piece{into, size};
    for (;;) {
        // RWF_NOWAIT: only what the page cache holds; EAGAIN where the disk would be read.
        const ssize_t n = ::preadv2(file.native(), &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        if (n >= 0) return Result<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return std::nullopt;
        return Result<std::size_t>(Error::from_errno(errno));
    }
}

Result<File> duplicate_file(const File& file) {
    const int fd = ::fcntl(file.native(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error::from_errno(errno);
    return File(fd);
}

}  // namespace vesk::platform
