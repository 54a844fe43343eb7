// Session discovery from a pane's processes; see procsession.h.
#include "transcripts/procsession.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"
#include "files/resolve.h"
#include "platform/browse.h"
#include "platform/fs.h"
#include "platform/logread.h"
#include "platform/process.h"
#include "runtime/childcmd.h"
#include "transcripts/lognames.h"
#include "transcripts/procreply.h"
#include "transcripts/sessionfile.h"
#include "transcripts/starttime.h"

namespace vesk {

namespace {

struct CachedSession {
    SteadyTime at;
    std::optional<ProcessSession> result;
};

struct ProcessSessionCache {
    std::mutex mutex;
    std::unordered_map<std::string, CachedSession> panes;
};

ProcessSessionCache& session_cache() {
    static ProcessSessionCache cache;
    return cache;
}

// The remembered answer for the pane while it is fresh; a clock that reads earlier than the
// answer's time counts as no time passed.
std::optional<std::optional<ProcessSession>> cached_answer(const std::string& pane_id, const Clock& clock) {
    ProcessSessionCache& cache = session_cache();
    std::lock_guard lock(cache.mutex);
    const auto found = cache.panes.find(pane_id);
    if (found == cache.panes.end()) return std::nullopt;
    const auto elapsed = std::max(clock.now() - found->second.at, SteadyTime::duration::zero());
    if (elapsed >= kProcessSessionFresh) return std::nullopt;
    return found->second.result;
}

void remember_answer(const std::string& pane_id, SteadyTime at, const std::optional<ProcessSession>& result) {
    ProcessSessionCache& cache = session_cache();
    std::lock_guard lock(cache.mutex);
    cache.panes.insert_or_assign(pane_id, CachedSession{at, result});
}

// The codex processes' own roads: the session they resume, else the log that began where and
// when they did.
awaitable<std::optional<ProcessSession>> codex_process_session(const std::vector<Json>& processes,
                                                               const Clock& clock) {
    for (const Json& process : processes) {
        if (!is_codex_process(process)) continue;
        if (auto id = codex_resume_id(process)) {
            // A resumed session whose log is gone is not looked for by time.
            if (auto path = codex_session_file(*id)) co_return ProcessSession{"codex", std::move(*path)};
            continue;
        }
        const std::int64_t pid = py_int(py_get(process, "pid")).value_or(0);
        // The C locale makes ps print the English names parse_lstart reads.
        auto asking = run_command_timed({"ps", "-o", "lstart=", "-p", std::to_string(pid)},
                                        kOutsideCommandLimit, {{"LC_ALL", "C"}});
        const std::string lstart = co_await std::move(asking);
        const auto start = parse_lstart(lstart);
        const std::string cwd = py_str_or_empty(py_get(process, "cwd"));
        if (!start || cwd.empty()) continue;
        if (auto path = pick_by_start_time(*start, cwd, clock)) co_return ProcessSession{"codex", std::move(*path)};
    }
    co_return std::nullopt;
}

awaitable<std::optional<ProcessSession>> discover(std::string tavro_path, std::string pane_id,
                                                  ProcessProbe probe) {
    auto asking = run_command_timed({std::move(tavro_path), "pane", "process-info", "--pane", std::move(pane_id)});
    const std::string reply = co_await std::move(asking);
    const std::vector<Json> processes = foreground_processes(reply);
    if (processes.empty()) co_return std::nullopt;
    std::vector<std::int64_t> pids;
    for (const Json& process : processes) pids.push_back(py_int(py_get(process, "pid")).value_or(0));
    auto listing = pane_open_files(std::move(pids), probe.proc_root);
    const std::vector<std::string> open_paths = co_await std::move(listing);
    if (auto held = match_open_log(open_paths)) co_return held;
    auto by_codex = codex_process_session(processes, *probe.clock);
    auto found = co_await std::move(by_codex);
    co_return found;
}

}  // namespace

awaitable<std::string> run_command_timed(std::vector<std::string> argv, std::chrono::nanoseconds limit,
                                         std::vector<std::pair<std::string, std::string>> extra_env) {
    if (argv.empty()) co_return std::string();
    platform::ChildOptions options;
    options.program = std::move(argv.front());
    options.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
    auto env = platform::environment_snapshot();
    for (const auto& [name, value] : extra_env) platform::set_environment_entry(env, name, value);
    options.env = std::move(env);
    options.stdin_mode = platform::Stdio::Null;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Null;
    options.kill_on_drop = true;
    auto running = run_child(std::move(options), limit, real_clock(), kOutsideCommandOutputLimit);
    ChildRun run = co_await std::move(running);
    if (!run.finished()) co_return std::string();
    co_return utf8_lossy(run.output.out);
}

awaitable<std::vector<std::string>> pane_open_files(std::vector<std::int64_t> pids, std::string proc_root) {
    std::vector<std::string> paths;
    const auto self_fd = platform::path_attributes(proc_root + "/self/fd", true);
    if (self_fd && self_fd->directory) {
        for (std::int64_t pid : pids) {
            const std::string fd_dir = proc_root + "/" + std::to_string(pid) + "/fd";
            auto entries = platform::list_directory(fd_dir);
            if (!entries) continue;
            for (const std::string& entry : *entries) {
                if (auto target = platform::read_link(fd_dir + "/" + entry)) paths.push_back(utf8_lossy(*target));
            }
        }
        co_return paths;
    }
    std::string joined;
    for (std::int64_t pid : pids) {
        if (!joined.empty()) joined += ',';
        joined += std::to_string(pid);
    }
    auto asking = run_command_timed({"lsof", "-n", "-P", "-Fn", "-p", std::move(joined)});
    const std::string listed = co_await std::move(asking);
    co_return lsof_open_paths(listed);
}

std::optional<ProcessSession> match_open_log(const std::vector<std::string>& open_paths) {
    const std::string codex_prefix = resolve_path(codex_sessions_dir()) + "/";
    const std::string claude_prefix = resolve_path(claude_projects_dir()) + "/";
    for (const std::string& path : open_paths) {
        std::string resolved = resolve_path(path);
        const std::string_view base = last_segment(resolved);
        if (resolved.starts_with(codex_prefix) && is_open_codex_log_name(base))
            return ProcessSession{"codex", std::move(resolved)};
        if (resolved.starts_with(claude_prefix) && is_open_claude_log_name(base))
            return ProcessSession{"claude", std::move(resolved)};
    }
    return std::nullopt;
}

awaitable<std::optional<ProcessSession>> agent_process_session(std::string tavro_path, std::string pane_id,
                                                               ProcessProbe probe) {
    if (auto cached = cached_answer(pane_id, *probe.clock)) co_return *cached;
    const Clock& clock = *probe.clock;
    auto discovering = discover(std::move(tavro_path), pane_id, std::move(probe));
    auto found = co_await std::move(discovering);
    remember_answer(pane_id, clock.now(), found);
    co_return found;
}

}  // namespace vesk
