// Walking and making a folder path one component at a time from an open directory, so that
// no component can be swapped for a link between the test and the use; and canonical paths
// with the reason they fail. dirwalk_posix.cpp implements them with POSIX calls.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace vesk::platform {

// Every link followed, "." and ".." folded (realpath(3)); a missing path fails with the kind
// NotFound, any other failure with its OS text.
Result<std::string> real_path(std::string_view path);

// "/" opened as a directory.
Result<File> open_root_directory();
// The directory `name` (one component, no "/") inside `dir`, never through a link: a link
// fails with ELOOP, a missing name with the kind NotFound.
Result<File> open_subdirectory(const File& dir, std::string_view name);
// Makes the directory `name` inside `dir` with `mode` (narrowed by the umask); one that is
// already there is no failure.
Result<void> make_subdirectory(const File& dir, std::string_view name, unsigned mode = 0777);

}  // namespace vesk::platform
