// The file services on POSIX: descriptors opened without following links, owner and mode read
// as the Windows-style owner and access list the private-file checks test, flock(2) locks and
// renameat(2) into an open directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <limits>
#include <string>

#include "platform/fs.h"
#include "platform/dirnames_posix.h"

namespace vesk::platform {

namespace {

// Bytes asked of one read(2) while reading a file to its end.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

Error last_os_error() { return Error::from_errno(errno); }

int open_retrying(const char* path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The object the path names, itself: what a Windows open of a reparse point or of a directory
// where a file was asked for gives.
Result<File> open_as_itself(const Path& path) {
    int fd = open_retrying(path.c_str(), O_PATH | O_NOFOLLOW, 0);
    if (fd < 0) return last_os_error();
    return File(fd);
}

FileAttributes attributes_of(const struct stat& st) {
    FileAttributes a;
    a.directory = S_ISDIR(st.st_mode);
    a.reparse_point = S_ISLNK(st.st_mode);
    a.regular = S_ISREG(st.st_mode);
    a.links = st.st_nlink;
    a.volume = st.st_dev;
    a.index = st.st_ino;
    a.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    a.modified_seconds = st.st_mtim.tv_sec;
    a.modified_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return a;
}

std::uint32_t mask_of_bits(unsigned bits, bool directory, bool sticky) {
    std::uint32_t mask = 0;
    if (bits & 4) mask |= kFileGenericRead;
    if (bits & 1) mask |= kFileGenericExecute;
    if (bits & 2) {
        if (directory) {
            mask |= kFileAddEntries;
            if (!sticky) mask |= kFileDeleteChild;
        } else {
            mask |= kFileGenericWrite;
        }
    }
    return mask;
}

}  // namespace

void File::close() {
    if (handle_ >= 0) {
        // The descriptor is gone after close(2) even when it reports EINTR: never retry.
        ::close(handle_);
        handle_ = kNone;
    }
}

Result<File> open_file(const Path& path, OpenFor how, unsigned create_mode) {
    int flags = 0;
    bool file_expected = true;
    switch (how) {
        case OpenFor::Read: flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK; break;
        case OpenFor::ReadWrite: flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK; break;
        case OpenFor::LockFile: flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK; break;
        case OpenFor::CreateNew:
            flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
            file_expected = false;
            break;
        case OpenFor::WriteTruncate:
            flags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK;
            break;
        case OpenFor::Directory:
            flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
            file_expected = false;
            break;
        case OpenFor::DirectoryThroughLink:
            flags = O_RDONLY | O_DIRECTORY;
            file_expected = false;
            break;
        case OpenFor::Probe: return open_as_itself(path);
    }
    int fd = open_retrying(path.c_str(), flags, create_mode);
    if (fd >= 0) return File(fd);
    int err = errno;
    // ELOOP: the last component is a link (O_NOFOLLOW). EISDIR: a directory opened for writing.
    // ENOTDIR: not a directory where one was asked for. All open as themselves, so the caller's
    // attribute test reports what is there. A directory that may be searched but not listed
    // (EACCES) opens the same way: its owner and mode can still be read.
    // A lock file is only ever written: a directory in its place is reported as what it is.
    const bool lock_file = how == OpenFor::LockFile;
    bool as_itself = (file_expected && (err == ELOOP || (err == EISDIR && !lock_file))) ||
                     (how == OpenFor::Directory && (err == ELOOP || err == ENOTDIR || err == EACCES));
    if (as_itself) {
        auto itself = open_as_itself(path);
        if (itself.ok()) return itself;
    }
    return Error::from_errno(err);
}

Result<FileAttributes> file_attributes(const File& file) {
    struct stat st;
    if (::fstat(file.native(), &st) != 0) return last_os_error();
    return attributes_of(st);
}

Result<FileAttributes> probe_path(const Path& path) { return path_attributes(path.native(), false); }

Result<FileAttributes> stat_path(const Path& path) { return path_attributes(path.native(), true); }

Result<FileAttributes> path_attributes(std::string_view path, bool follow_links) {
    // A NUL inside would cut the text short, naming another file.
    if (path.find('\0') != std::string_view::npos) return Error::from_errno(EINVAL);
    const std::string name(path);
    struct stat st;
    const int rc = follow_links ? ::stat(name.c_str(), &st) : ::lstat(name.c_str(), &st);
    if (rc != 0) return last_os_error();
    return attributes_of(st);
}

std::string sid_of_uid(unsigned uid) {
    if (uid == 0) return "S-1-5-18";
    return std::to_string(uid);
}

std::string sid_of_gid(unsigned gid) {
    if (gid == 0) return "S-1-5-32-544";
    return "S-1-22-2-" + std::to_string(gid);
}

SecurityInfo security_from_mode(unsigned uid, unsigned gid, unsigned mode, bool directory) {
    bool sticky = (mode & S_ISVTX) != 0;
    SecurityInfo info;
    info.owner = sid_of_uid(uid);
    std::vector<AccessEntry> dacl;
    dacl.push_back({AccessEntry::Type::Allowed, 0, mask_of_bits((mode >> 6) & 7, directory, sticky),
                    sid_of_uid(uid)});
    dacl.push_back({AccessEntry::Type::Allowed, 0, mask_of_bits((mode >> 3) & 7, directory, sticky),
                    sid_of_gid(gid)});
    dacl.push_back(
        {AccessEntry::Type::Allowed, 0, mask_of_bits(mode & 7, directory, sticky), "S-1-1-0"});
    info.dacl = std::move(dacl);
    info.posix_mode = mode & 07777;
    return info;
}

Result<SecurityInfo> file_security(const File& file) {
    struct stat st;
    if (::fstat(file.native(), &st) != 0) return last_os_error();
    return security_from_mode(st.st_uid, st.st_gid, st.st_mode, S_ISDIR(st.st_mode));
}

Result<std::string> current_user_sid() { return sid_of_uid(::geteuid()); }

Result<void> apply_private_access(const File& file, unsigned mode) {
    mode_t perm = mode & 0700;
    if (mode & 0044) perm |= 0044;
    // A symbolic link opened as itself has no mode of its own to set; the plain-file check
    // that follows refuses it with its own text.
    struct stat st;
    if (::fstat(file.native(), &st) == 0 && S_ISLNK(st.st_mode)) return {};
    if (::fchmod(file.native(), perm) != 0) return last_os_error();
    return {};
}

Result<void> write_all(const File& file, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(file.native(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) return fail("failed to write whole buffer", ErrorKind::WriteZero);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> read_all(const File& file) {
    return read_at_most(file, std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_at_most(const File& file, std::size_t limit) {
    std::string out;
    struct stat st;
    if (::fstat(file.native(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
    char buf[kReadChunkBytes];
    for (;;) {
        ssize_t n = ::read(file.native(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > limit - out.size())
            return fail("file is larger than " + std::to_string(limit) + " bytes",
                        ErrorKind::InvalidData);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::string> read_user_file(const Path& path, std::size_t limit) {
    int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return last_os_error();
    File file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_os_error();
    if (!S_ISREG(st.st_mode)) return fail("not a regular file", ErrorKind::InvalidInput);
    return read_at_most(file, limit);
}

Result<void> flush_to_disk(const File& file) {
    if (::fsync(file.native()) != 0) return last_os_error();
    return {};
}

Result<void> lock_exclusive(const File& file) {
    while (::flock(file.native(), LOCK_EX) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    return {};
}

Result<void> rename_into(const File& source, const Path& source_path, const File& directory,
                         const std::string& name) {
    TRY(flush_to_disk(source));
    // renameat names the source by path: make sure the path still leads to the file that was
    // opened and checked, not to something put in its place since.
    struct stat opened, named;
    if (::fstat(source.native(), &opened) != 0) return last_os_error();
    if (::lstat(source_path.c_str(), &named) != 0) return last_os_error();
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return fail("rename source changed while it was renamed", ErrorKind::PermissionDenied);
    if (::renameat(AT_FDCWD, source_path.c_str(), directory.native(), name.c_str()) != 0)
        return last_os_error();
    return flush_to_disk(directory);
}

std::optional<std::string> reported_final_path(const File& file) {
    // A file or directory that no longer has a name has no final path; /proc would append
    // " (deleted)" to its old one.
    struct stat st;
    if (::fstat(file.native(), &st) != 0 || st.st_nlink == 0) return std::nullopt;
    std::string link = "/proc/self/fd/" + std::to_string(file.native());
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

Result<bool> link_is_trusted(const Path& path) {
    const uid_t me = ::geteuid();
    auto trusted_owner = [me](uid_t uid) { return uid == 0 || uid == me; };
    struct stat link;
    if (::lstat(path.c_str(), &link) != 0) return last_os_error();
    if (!S_ISLNK(link.st_mode) || !trusted_owner(link.st_uid)) return false;
    Path holder = path.parent_path();
    if (holder.empty()) holder = ".";
    struct stat folder;
    if (::stat(holder.c_str(), &folder) != 0) return last_os_error();
    return S_ISDIR(folder.st_mode) && trusted_owner(folder.st_uid) &&
           (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<void> create_directory(const Path& path, unsigned mode) {
    if (::mkdir(path.c_str(), mode) != 0) return last_os_error();
    return {};
}

Result<std::vector<std::string>> names_in_directory(int fd, std::size_t max_names) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return Error::from_errno(err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (names.size() < max_names) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(dir);  // closes fd too
    if (err != 0) return Error::from_errno(err);
    return names;
}

Result<std::vector<std::string>> directory_names(const Path& path) {
    int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return last_os_error();
    return names_in_directory(fd);
}

Result<void> remove_file(const Path& path) {
    if (::unlink(path.c_str()) != 0) return last_os_error();
    return {};
}

}  // namespace vesk::platform

namespace vesk {
Path utf8_path(std::string_view text) { return Path(std::string(text)); }
std::string path_utf8(const Path& path) { return path.string(); }
}  // namespace vesk
