// The operating system's file services, as the private-file layer uses them.
// One interface; fs_posix.cpp implements it with POSIX calls, a Windows file can sit beside it.
// Every failure is an Error with the OS text ("<strerror> (os error N)") and its kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace vesk {

using Path = std::filesystem::path;

namespace platform {

// An open file or directory; closes it when dropped.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return fd_ >= 0; }
    int native() const { return fd_; }
    void close();

private:
    int fd_ = -1;
};

enum class OpenFor {
    Read,          // existing file, read only, links not followed
    ReadWrite,     // existing file, read and write (rename source), links not followed
    LockFile,      // created when missing, never truncated, read and write, links not followed
    CreateNew,     // a new file (fails when the name exists), read and write, mode 0600
    WriteTruncate, // created when missing, else cut to zero length, links not followed
    Directory,     // an existing directory, links not followed (a link opens as itself)
    Probe,         // whatever the path names, for its attributes only, links not followed
};
Result<File> open_file(const Path& path, OpenFor how, unsigned create_mode = 0600);

// What a handle names: the attribute bits the private-file checks look at, and its identity.
struct FileAttributes {
    bool directory = false;
    bool reparse_point = false;  // a symbolic link (opened as itself)
    std::uint64_t links = 0;
    std::uint64_t volume = 0;    // st_dev
    std::uint64_t index = 0;     // st_ino
};
Result<FileAttributes> file_attributes(const File& file);
// The attributes of the path itself (links not followed).
Result<FileAttributes> probe_path(const Path& path);

// Owner and access list of an open object, in the Windows form the checks are written for.
struct AccessEntry {
    enum class Type { Allowed, Denied, MandatoryLabel, Other };
    Type type = Type::Allowed;
    std::uint8_t flags = 0;   // ACE flags; 0x08 is inherit-only
    std::uint32_t mask = 0;   // access rights
    std::string sid;          // SID text of the account
};
struct SecurityInfo {
    std::string owner;                                // SID text
    std::optional<std::vector<AccessEntry>> dacl;     // nullopt: a null DACL
};
Result<SecurityInfo> file_security(const File& file);
// The SID text of the process user.
Result<std::string> current_user_sid();
// Applies the protected private access list for `mode` (0600 files, 0700 directories,
// 0644 the certificate: everyone may read when mode & 0044).
Result<void> apply_private_access(const File& file, unsigned mode);

Result<void> write_all(const File& file, std::string_view bytes);
Result<std::string> read_all(const File& file);
Result<void> flush_to_disk(const File& file);
// Blocks until this process holds the exclusive lock on the whole file; other processes (and
// flock(1)) see it. Released when the handle is closed.
Result<void> lock_exclusive(const File& file);
// Renames the open source file (whose path is `source_path`) to `name` inside the open
// directory, replacing an existing file in one step.
Result<void> rename_into(const Path& source_path, const File& directory, const std::string& name);
// The final path the system reports for an open handle, as the system writes it.
std::optional<std::string> reported_final_path(const File& file);
Result<void> create_directory(const Path& path);
Result<void> remove_file(const Path& path);

}  // namespace platform
}  // namespace vesk
