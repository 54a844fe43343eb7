#include "platform/filestamp.h"

#include <sys/stat.h>

#include <cerrno>

namespace vesk::platform {

namespace {

std::int64_t nanoseconds_of(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Result<std::optional<FileStamp>> file_stamp(const Path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT) return std::optional<FileStamp>();
        return Error::from_errno(code);
    }
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modified_ns = nanoseconds_of(st.st_mtim);
    stamp.changed_ns = nanoseconds_of(st.st_ctim);
    stamp.volume = static_cast<std::uint64_t>(st.st_dev);
    stamp.index = static_cast<std::uint64_t>(st.st_ino);
    return std::optional<FileStamp>(stamp);
}

}  // namespace vesk::platform
