// The git children of the file browser: `git status` and `git rev-parse --show-toplevel` in a
// folder, each awaited at most kGitWaitLimit from the start of its own wait, and the git
// top-level that bounds a pane's files. git is optional: every failure only leaves its
// answer out. A child still running when its wait ends, or when the caller stops waiting,
// is killed with the processes it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "base/result.h"
#include "files/gitstatus.h"
#include "platform/process.h"

namespace vesk {

inline constexpr auto kGitWaitLimit = std::chrono::seconds(3);
inline constexpr std::size_t kGitStatusOutputCap = std::size_t{64} * 1024 * 1024;  // bytes
inline constexpr std::size_t kGitToplevelOutputCap = std::size_t{64} * 1024;       // bytes

// `git -c core.fsmonitor=false -C <directory> <args>...` from the search path, standard input
// and error on the null device, output piped, in an environment of its own
// (git_child_environment).
Result<platform::ChildProcess> spawn_git(std::string_view directory, std::vector<std::string> args,
                                         bool optional_locks_off);

// The exit status and output of a git child, or none when it passes `cap` bytes, is still
// running kGitWaitLimit after this wait began, or cannot be awaited.
awaitable<std::optional<platform::ChildOutput>> wait_git_output(platform::ChildProcess& child,
                                                                std::size_t cap);

// The two children of a listing, started together.
class GitListingQuery {
public:
    // Starts `git status` and `git rev-parse --show-toplevel` in `directory`; a child that
    // cannot start leaves the query without an answer.
    explicit GitListingQuery(std::string_view directory);
    // The status map, or none (no git, not a repository, a failure, too slow or too large).
    // Awaited once.
    awaitable<std::optional<GitStatusMap>> answer();

private:
    std::optional<platform::ChildProcess> status_;
    std::optional<platform::ChildProcess> toplevel_;
};

// The folder that bounds a pane's files: the git top-level of `directory` when there is one
// and it is not a drive or share root, not the home folder, holds the directory and passes
// the sensitive-path rules; else resolve_path of `directory`. Never fails.
awaitable<std::string> git_toplevel(std::string directory);

}  // namespace vesk
