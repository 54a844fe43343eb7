// The home directory, the configuration root and program lookup, from the environment at the
// moment of each call (nothing is cached; a missing variable only selects the next rule).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace vesk {

Path home_dir();
std::string home_dir_string();
// home_dir as text without trailing "/" or "\"; "/" when nothing is left.
std::string home_dir_text();
// A path below the home directory, `rel` written with "/".
Path home_path(std::string_view rel);
// XDG_CONFIG_HOME (set and not empty), else APPDATA (set, even empty), else ~/.config.
Path config_dir();
// Python's os.path.expanduser("~").
std::string expand_home();
// Python's posixpath.join(a, b).
std::string posix_join(std::string_view a, std::string_view b);
// The full path of a program found on the search path, or none.
std::optional<std::string> which(std::string_view name);

}  // namespace vesk
