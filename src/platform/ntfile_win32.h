// Opens relative to a directory handle, for the Windows implementations of this folder only:
// the name is looked up in the directory that the handle holds, so no folder on the way can be
// swapped for a link between a test and the use (NtCreateFile with a root directory).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace vesk::platform {

// ERROR_STOPPED_ON_SYMLINK: a link stood where a plain directory was to be opened.
inline constexpr unsigned long kErrorStoppedOnLink = 681;

enum class RelativeOpen {
    Directory,        // an existing directory, a reparse point opened as itself
    NewDirectory,     // a new directory (fails when the name exists)
    NewFile,          // a new file for reading and writing (fails when the name exists)
};
// `name` is one component: no "\" or "/", not "." or ".." (ERROR_INVALID_NAME otherwise).
Result<File> open_relative(const File& directory, std::string_view name, RelativeOpen how);

// A second name `name` in the open directory for the open file (FileLinkInformation); an
// existing name is not replaced (ERROR_ALREADY_EXISTS).
Result<void> link_relative(const File& file, const File& directory, std::string_view name);

// The final path of what `path` leads to, every link followed (the object opened for its
// attributes, GetFinalPathNameByHandleW with DOS volume names), as the system writes it
// ("\\?\C:\Users\me"); a missing path fails with the kind NotFound.
Result<std::string> final_path_following(std::string_view path);

// Whether a handle names a reparse point, and whether it names a directory.
Result<bool> is_reparse_point(const File& file);

}  // namespace vesk::platform
