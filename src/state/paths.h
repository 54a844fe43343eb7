// The home directory, the configuration root and program lookup, from the environment at the
// moment of each call (nothing is cached; a missing variable only selects the next rule).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/searchpath.h"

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
// The full path of a program found on the search path, or none. PATH is split on ":"; empty
// and relative entries are skipped, so nothing is ever taken from the working directory. On
// Windows the search is which_windows'.
// The bare name is tried first, then the PATHEXT extensions when PATHEXT is set. A candidate
// counts when it leads to a regular file; whether it is executable is not tested.
std::optional<std::string> which(std::string_view name);

// Whether `path` exists and, links followed, is a regular file (not a folder, device, pipe or
// socket). The test `which` and the program lookups apply to their candidates.
bool is_plain_file(const std::string& path);

// Answers whether a joined candidate path names a regular file (links followed).
using IsRegularFile = platform::IsRegularFile;
// The rule of `which` on plain data: the PATH and PATHEXT values (none when unset).
std::optional<std::string> which_in(std::string_view name, std::optional<std::string_view> path,
                                    std::optional<std::string_view> pathext,
                                    const IsRegularFile& is_file);
// The Windows search rule on plain data: ";"-separated PATH with double-quoted stretches,
// empty entries standing for the working directory, PATHEXT defaulting to
// ".EXE;.CMD;.BAT;.COM", candidates joined with "\".
std::optional<std::string> which_windows(std::string_view name,
                                         std::optional<std::string_view> path,
                                         std::optional<std::string_view> pathext,
                                         const IsRegularFile& is_file);

}  // namespace vesk
