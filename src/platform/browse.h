// The file services of the phone's file browser: canonical paths, the current directory,
// directory listings, and opens that refuse anything but a regular file (or a plain
// directory) before they open it, so a pipe, a device or a link named by the phone is never
// opened at all. browse_posix.cpp implements them with POSIX calls.
//
// Path texts are bytes; one holding a NUL character names nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

namespace vesk::platform {

// Every link followed, "." and ".." folded (realpath(3)); none when the path does not lead
// to an existing object.
std::optional<std::string> canonical_path(std::string_view path);

// The process's working directory.
Result<std::string> current_directory();

// `path` made absolute against the working directory without touching the disk: on POSIX, with
// "\" read as "/", a path that does not begin with "/" is joined to the working directory; on
// Windows the system's full-path rule (GetFullPathNameW: a drive, a share or "\\?\" taken as
// they are, a drive-relative or rooted path against the working directory, "." and ".."
// folded).
Result<std::string> absolute_path(std::string_view path);
// Whether `path` is absolute as the system reads it: on POSIX it begins with "/"; on Windows
// it names its drive or share and a root (C:\x, \\server\share\x, \\?\C:\x; either slash),
// unlike \x or C:x, which depend on the current drive or folder.
bool is_absolute_path(std::string_view path);

// The names in a directory ("." and ".." left out), in the order the system gives them, at
// most `max_names` of them. Failure: the directory cannot be opened for listing, or a read
// fails (no partial list passes for complete).
Result<std::vector<std::string>> list_directory(std::string_view path,
                                                std::size_t max_names = SIZE_MAX);

// Opens a regular file for reading without following a link at the path and without waiting
// (O_NONBLOCK, no controlling terminal): the path's own metadata is read first and nothing
// else is opened; the open handle's type is checked again. None when the path names
// anything but a regular file (a link included); an error when the system refuses.
Result<std::optional<File>> open_regular_file(std::string_view path);
// The same for a directory that is not a link.
Result<std::optional<File>> open_plain_directory(std::string_view path);

// Up to `size` bytes from `offset` of an open file (pread, interrupted reads retried); 0 at
// the end of the file. The handle's own position does not move.
Result<std::size_t> read_at(const File& file, std::uint64_t offset, char* into, std::size_t size);

// read_at that never waits for the disk: none when the bytes are not in memory yet (or the
// system cannot say so without waiting), so the caller reads them where a wait does no harm.
std::optional<Result<std::size_t>> read_at_if_ready(const File& file, std::uint64_t offset, char* into,
                                                    std::size_t size);

// Bytes from `offset` until `n` are read or the file ends, whichever comes first.
Result<std::string> read_up_to(const File& file, std::uint64_t offset, std::size_t n);

// A second handle on the same open file.
Result<File> duplicate_file(const File& file);

}  // namespace vesk::platform
