// What tells a file's version apart without reading it: its size, its modification and
// change times, and its identity. A file replaced by a rename has a new identity even when
// its size and times happen to match.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "platform/fs.h"

namespace vesk::platform {

struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // system-clock nanoseconds since the Unix epoch
    std::int64_t changed_ns = 0;   // status change (POSIX ctime); rename and write both move it
    std::uint64_t volume = 0;      // st_dev
    std::uint64_t index = 0;       // st_ino
    bool operator==(const FileStamp&) const = default;
};

// The stamp of what `path` names itself (links not followed); none when nothing is there.
Result<std::optional<FileStamp>> file_stamp(const Path& path);

}  // namespace vesk::platform
