// The git children of the file browser; see gitquery.h.
#include "files/gitquery.h"

#include <algorithm>
#include <iterator>

#include "base/pytext.h"
#include "base/text.h"
#include "files/pathtext.h"
#include "files/resolve.h"
#include "files/sensitive.h"
#include "state/paths.h"

namespace vesk {

namespace {

// What git printed, stripped of white space.
std::string printed_text(const std::string& output) {
    const std::string text = utf8_lossy(output);
    return std::string(py_strip(text));
}

// A drive ("C:"), a share ("//server/share") or the root itself: never the bound of a pane.
bool is_root_path(std::string_view path) {
    const PathComponents parts = path_components(path);
    if (!parts.absolute) return false;
    if (parts.segments.empty()) return true;
    if (parts.segments.size() == 1 && parts.segments[0].size() == 2 && parts.segments[0][1] == ':')
        return true;
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return parts.segments.size() == 2 && slashed.starts_with("//");
}

}  // namespace

Result<platform::ChildProcess> spawn_git(std::string_view directory, std::vector<std::string> args,
                                         bool optional_locks_off) {
    platform::ChildOptions options;
    options.program = "git";
    options.args = {"-c", "core.fsmonitor=false", "-C", std::string(directory)};
    options.args.insert(options.args.end(), std::make_move_iterator(args.begin()),
                        std::make_move_iterator(args.end()));
    options.env = git_child_environment(platform::environment_snapshot(), optional_locks_off);
    options.stdin_mode = platform::Stdio::Null;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Null;
    options.kill_on_drop = true;
    // Its own group, so a kill also ends the hooks and filters git started.
    options.new_process_group = true;
    return platform::ChildProcess::spawn(options);
}

awaitable<std::optional<platform::ChildOutput>> wait_git_output(platform::ChildProcess& child,
                                                                std::size_t cap) {
    const auto deadline = std::chrono::steady_clock::now() + kGitWaitLimit;
    auto waiting = child.wait_with_output(cap, deadline);
    auto done = co_await std::move(waiting);
    if (!done) {
        (void)child.kill();
        co_return std::nullopt;
    }
    co_return done.release_value();
}

GitListingQuery::GitListingQuery(std::string_view directory) {
    auto status = spawn_git(directory,
                            {"status", "--porcelain=v1", "-z", "--untracked-files=normal",
                             "--no-renames"},
                            true);
    if (!status) return;
    auto toplevel = spawn_git(directory, {"rev-parse", "--show-toplevel"}, false);
    if (!toplevel) return;  // the status child is dropped, and so killed
    status_.emplace(status.release_value());
    toplevel_.emplace(toplevel.release_value());
}

awaitable<std::optional<GitStatusMap>> GitListingQuery::answer() {
    if (!status_ || !toplevel_) co_return std::nullopt;
    auto status_op = wait_git_output(*status_, kGitStatusOutputCap);
    auto status = co_await std::move(status_op);
    if (!status) co_return std::nullopt;
    auto toplevel_op = wait_git_output(*toplevel_, kGitToplevelOutputCap);
    auto toplevel = co_await std::move(toplevel_op);
    if (!toplevel || !status->status.success() || !toplevel->status.success()) co_return std::nullopt;
    co_return git_status_map(status->out, resolve_path(printed_text(toplevel->out)));
}

awaitable<std::string> git_toplevel(std::string directory) {
    const std::string cwd = resolve_path(directory);
    std::optional<std::string> top;
    if (auto child = spawn_git(cwd, {"rev-parse", "--show-toplevel"}, false)) {
        auto run_op = wait_git_output(*child, kGitToplevelOutputCap);
        auto run = co_await std::move(run_op);
        if (run && run->status.success()) {
            const std::string printed = printed_text(run->out);
            if (!printed.empty()) top = resolve_path(printed);
        }
    }
    if (!top) co_return cwd;
    const std::string home = resolve_path(expand_home());
    if (is_root_path(*top) || *top == home || !path_is_within(cwd, *top) || reject_sensitive_path(*top))
        co_return cwd;
    co_return *top;
}

}  // namespace vesk
