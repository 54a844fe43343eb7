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

#include "base/result.h"

namespace vesk {

using Path = std::filesystem::path;

// A path from the program's UTF-8 text, and the UTF-8 text of a path. On Windows these
// convert between UTF-8 and the UTF-16 a path holds, exactly (an unpaired surrogate in a path
// the system gave becomes U+FFFD); elsewhere a path is its bytes. Every path made from text or
// spoken as text goes through them: on Windows a Path made straight from a std::string takes
// each byte as one character, and its string() fails on a character above U+00FF.
Path utf8_path(std::string_view text);
std::string path_utf8(const Path& path);

namespace platform {

// What the system's own path join puts between a folder and a name ("C:/x" and "n" give
// "C:/x\n" on Windows).
#ifdef _WIN32
inline constexpr char kJoinSeparator = '\\';
#else
inline constexpr char kJoinSeparator = '/';
#endif

// An open file or directory; closes it when dropped.
class File {
public:
#ifdef _WIN32
    using Native = void*;  // a HANDLE; null when there is none
    static constexpr Native kNone = nullptr;
#else
    using Native = int;    // a descriptor; -1 when there is none
    static constexpr Native kNone = -1;
#endif
    File() = default;
    explicit File(Native handle) : handle_(handle) {}
    File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return handle_ != kNone; }
    Native native() const { return handle_; }
    void close();

private:
    Native handle_ = kNone;
};

enum class OpenFor {
    // Where a file is expected (Read, ReadWrite, LockFile, WriteTruncate) and the path names a
    // symbolic link or a directory, the handle opens that object itself, for its attributes
    // only, so the plain-file checks can name it; reads and writes on it fail. A directory
    // where a lock file is expected fails the open itself ("Is a directory").
    Read,          // existing file, read only, non-blocking, links not followed
    ReadWrite,     // existing file, read and write (rename source), links not followed
    LockFile,      // created when missing, never truncated, read and write, links not followed
    CreateNew,     // a new file (fails when the name exists), read and write, mode 0600
    WriteTruncate, // created when missing, else cut to zero length, links not followed
    Directory,     // an existing directory, links not followed (a link opens as itself; so does
                   // a directory that may be searched but not read, for its attributes only)
    DirectoryThroughLink,  // an existing directory, a link in the last place followed
    Probe,         // whatever the path names, for its attributes only, links not followed
};
Result<File> open_file(const Path& path, OpenFor how, unsigned create_mode = 0600);

// What a handle names: the attribute bits the private-file checks look at, and its identity.
struct FileAttributes {
    bool directory = false;
    bool reparse_point = false;  // a symbolic link (opened as itself)
    bool regular = false;        // a regular file (not a device, pipe or socket either)
    std::uint64_t links = 0;
    std::uint64_t volume = 0;    // st_dev
    std::uint64_t index = 0;     // st_ino
    std::uint64_t size = 0;      // bytes
    std::int64_t modified_seconds = 0;      // last write, since 1970 (negative before)
    std::uint32_t modified_nanoseconds = 0; // and the part of a second, 0..999,999,999
};
Result<FileAttributes> file_attributes(const File& file);
// The attributes of the path itself (links not followed). A path holding a NUL character
// names nothing (EINVAL), here and below.
Result<FileAttributes> probe_path(const Path& path);
// The attributes of what the path leads to (links followed).
Result<FileAttributes> stat_path(const Path& path);
// Either of the two for a path given as text: what it leads to when `follow_links`, else
// the path itself.
Result<FileAttributes> path_attributes(std::string_view path, bool follow_links);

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
    // Where the entries stand for POSIX permission bits: those bits (07777), so that a
    // refusal can speak of the mode instead of access entries.
    std::optional<unsigned> posix_mode;
};
Result<SecurityInfo> file_security(const File& file);
// Access rights the mode bits stand for.
inline constexpr std::uint32_t kFileGenericRead = 0x120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x1200A0;
inline constexpr std::uint32_t kFileAddEntries = 0x6;     // FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY
inline constexpr std::uint32_t kFileDeleteChild = 0x40;
#ifndef _WIN32
// SID text of a user id (uid 0 is LocalSystem) and of a group id (gid 0 is Administrators).
std::string sid_of_uid(unsigned uid);
std::string sid_of_gid(unsigned gid);
// The owner and access list that a POSIX owner, group and mode stand for: one allow entry each
// for the owner, the group and everyone. A directory's write bit lets its holder add entries,
// and also remove and replace them unless the sticky bit is set.
SecurityInfo security_from_mode(unsigned uid, unsigned gid, unsigned mode, bool directory);
#endif
// The SID text of the process user.
Result<std::string> current_user_sid();
// Applies the protected private access list for `mode` (0600 files, 0700 directories,
// 0644 the certificate: everyone may read when mode & 0044).
Result<void> apply_private_access(const File& file, unsigned mode);

Result<void> write_all(const File& file, std::string_view bytes);
Result<std::string> read_all(const File& file);
// Reads to the end, failing (invalid data, "file is larger than {limit} bytes") as soon as
// more than `limit` bytes are there.
Result<std::string> read_at_most(const File& file, std::size_t limit);
// A whole file that the user names (a certificate, tavro's own configuration): links followed,
// regular files only ("not a regular file"), at most `limit` bytes.
Result<std::string> read_user_file(const Path& path, std::size_t limit);
Result<void> flush_to_disk(const File& file);
// Blocks until this process holds the exclusive lock on the whole file; other processes (and
// flock(1)) see it. Released when the handle is closed.
Result<void> lock_exclusive(const File& file);
// Renames the open source file (whose path is `source_path`) to `name` inside the open
// directory, replacing an existing file in one step: the file is flushed first, the path must
// still name the open file, and the directory is flushed after the rename.
Result<void> rename_into(const File& source, const Path& source_path, const File& directory,
                         const std::string& name);
// The final path the system reports for an open handle, as the system writes it.
std::optional<std::string> reported_final_path(const File& file);
// Whether the symbolic link `path` can only have been put there by the user or the system:
// the link and the folder holding it belong to root or the current user, and that folder is
// not writable by group or others. False for anything that is not such a link.
Result<bool> link_is_trusted(const Path& path);
// A new directory; `mode` is further narrowed by the process umask.
Result<void> create_directory(const Path& path, unsigned mode = 0777);
// The names in a directory ("." and ".." left out), in no particular order.
Result<std::vector<std::string>> directory_names(const Path& path);
Result<void> remove_file(const Path& path);

}  // namespace platform
}  // namespace vesk
