// The names in an open directory, for the POSIX implementations of this folder only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace vesk::platform {

// Reads every name but "." and ".." from `fd` (a directory opened for reading), at most
// `max_names` of them, and closes it, also on failure. A failed read fails the whole listing:
// no partial list passes for complete.
Result<std::vector<std::string>> names_in_directory(int fd, std::size_t max_names = SIZE_MAX);

}  // namespace vesk::platform
