// Directory-relative files on POSIX: openat(2) and linkat(2) on a held directory descriptor,
// mmap(2) for the read-only view.
#include "platform/dirfiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace vesk::platform {

namespace {

Error last_os_error() { return Error::from_errno(errno); }

// A name for openat and linkat: one component, no NUL.
bool is_single_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

Result<void> create_directories(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return Error::from_errno(EINVAL);
    const std::string text(path);
    for (std::size_t end = 1; end <= text.size(); ++end) {
        if (end < text.size() && text[end] != '/') continue;
        if (text[end - 1] == '/') continue;
        const std::string prefix = text.substr(0, end);
        if (::mkdir(prefix.c_str(), 0777) == 0) continue;
        const int err = errno;
        struct stat st;
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return Error::from_errno(err);
    }
    return {};
}

Result<File> open_directory_no_follow(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return Error::from_errno(EINVAL);
    const std::string name(path);
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    return File(fd);
}

Result<File> create_file_in(const File& directory, const std::string& name, unsigned mode) {
    if (!is_single_name(name)) return Error::from_errno(EINVAL);
    int fd;
    do {
        fd = ::openat(directory.native(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    return File(fd);
}

Result<void> link_file_into(const File& file, const File& directory, const std::string& name) {
    if (!is_single_name(name)) return Error::from_errno(EINVAL);
    // The descriptor's own name in /proc, followed: a link to the open file itself, whatever
    // became of the path it was opened by.
    const std::string source = "/proc/self/fd/" + std::to_string(file.native());
    if (::linkat(AT_FDCWD, source.c_str(), directory.native(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return last_os_error();
    return {};
}

Result<ReadOnlyMapping> ReadOnlyMapping::map(const File& file, std::size_t length) {
    if (length == 0) return ReadOnlyMapping(nullptr, 0);
    // Pages past the end of the file would fault when read.
    struct stat st;
    if (::fstat(file.native(), &st) != 0) return last_os_error();
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < length)
        return fail("file is shorter than " + std::to_string(length) + " bytes", ErrorKind::UnexpectedEof);
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.native(), 0);
    if (address == MAP_FAILED) return last_os_error();
    return ReadOnlyMapping(address, length);
}

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}

ReadOnlyMapping::~ReadOnlyMapping() {
    if (address_ != nullptr) ::munmap(address_, length_);
}

}  // namespace vesk::platform
