// Finding a pane agent's session log from the pane's processes, for a pane whose agent tavro
// reports no session id for: tavro names the pane's foreground processes, and the log is the
// codex rollout log or claude session log one of them holds open; failing that, for a codex
// process, the log of the session its command line resumes, or the log that began where and
// when the process did (starttime.h).
//
// Outside programs, each limited to kOutsideCommandLimit: tavro (`pane process-info --pane
// P`), lsof where there is no /proc, ps (`-o lstart= -p PID`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/async.h"
#include "async/clock.h"

namespace vesk {

// Answers are remembered per pane, found or not, for this long.
inline constexpr auto kProcessSessionFresh = std::chrono::seconds(30);
inline constexpr auto kOutsideCommandLimit = std::chrono::milliseconds(3000);
// An outside program's output past this counts as no output at all.
inline constexpr std::size_t kOutsideCommandOutputLimit = 8 * 1024 * 1024;

struct ProcessSession {
    std::string agent;  // "codex" or "claude"
    std::string path;   // the log
};

// Where the discovery looks and what times its cache; the product keeps the defaults.
struct ProcessProbe {
    const Clock* clock = &real_clock();
    std::string proc_root = "/proc";  // lsof is asked when <proc_root>/self/fd is no folder
};

// The agent kind and log of the pane `pane_id`, as the tavro at `tavro_path` lists its
// processes; none when no log is found or anything fails. Runs the discovery at most once per
// kProcessSessionFresh for a pane (a process-wide cache, whose lock is never held across a
// child or the file system).
awaitable<std::optional<ProcessSession>> agent_process_session(std::string tavro_path,
                                                               std::string pane_id,
                                                               ProcessProbe probe = {});

// The standard output of `argv` (program first) as text (invalid UTF-8 as U+FFFD), run with
// this process's environment plus `extra_env`, standard input and error on the null device,
// killed when `limit` passes or the caller stops waiting. "" when the list is empty, the
// program cannot start, the wait fails, the limit passes or the output passes
// kOutsideCommandOutputLimit; the exit status is not looked at.
awaitable<std::string> run_command_timed(std::vector<std::string> argv,
                                         std::chrono::nanoseconds limit = kOutsideCommandLimit,
                                         std::vector<std::pair<std::string, std::string>> extra_env = {});

// The paths the processes `pids` hold open: the link texts under <proc_root>/<pid>/fd, or
// lsof's list where <proc_root>/self/fd is no folder.
awaitable<std::vector<std::string>> pane_open_files(std::vector<std::int64_t> pids,
                                                    std::string proc_root);

// The first of `open_paths` that, resolved, is a codex rollout log below the resolved codex
// root or a claude session log below the resolved claude root.
std::optional<ProcessSession> match_open_log(const std::vector<std::string>& open_paths);

}  // namespace vesk
