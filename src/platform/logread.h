// Reads of files that other programs write and the gateway only looks at (the coding agents'
// session logs), and of the links that name a process's open files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace vesk::platform {

// Opens what the path leads to (links followed) for reading without waiting: a pipe or a
// device named like a log opens at once instead of blocking until a writer comes, and no
// child inherits the handle (O_RDONLY | O_NONBLOCK | O_CLOEXEC, no controlling terminal).
// Writers of the file are never blocked by it.
Result<File> open_following(std::string_view path);

// The text of a symbolic link, as bytes; none when the path is no link or cannot be read.
std::optional<std::string> read_link(std::string_view path);

}  // namespace vesk::platform
