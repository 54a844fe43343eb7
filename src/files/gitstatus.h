// What the listing makes of git's answers: the status map from `git status --porcelain=v1 -z`
// output, the one-character status of a path, and the environment a git child gets. No I/O.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr std::string_view kGitDirtyFolder = "\u2022";  // holds a changed path

// Absolute path (the git top-level joined with what git reported) → status text. Present,
// even empty, when git answered for the listed folder.
using GitStatusMap = std::map<std::string, std::string>;

// "?" untracked, "U" unmerged, "A" added or copied, "D" deleted, "R" renamed, "M" any other
// change; the work-tree column wins over the index column.
std::string git_status_letter(std::string_view code);

// The map of NUL-separated porcelain records (decoded as UTF-8 with U+FFFD), each path joined
// to `git_root` with its trailing "/" removed; a later record replaces an earlier one.
GitStatusMap git_status_map(std::string_view output, std::string_view git_root);

// The path's own status, else "•" when the map holds a path below it, else none.
std::optional<std::string> git_status_of(std::string_view path, const GitStatusMap& map);

// The gateway's environment for a git child: without the variables that point git at another
// repository, index, object store or configuration (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE,
// GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES, GIT_CONFIG_PARAMETERS,
// GIT_CONFIG_COUNT, GIT_CONFIG_KEY_*, GIT_CONFIG_VALUE_*), with GIT_OPTIONAL_LOCKS=0 when
// `optional_locks_off`.
std::vector<std::string> git_child_environment(const std::vector<std::string>& gateway,
                                               bool optional_locks_off);

}  // namespace vesk
