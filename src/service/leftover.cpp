// The left-over process check; see leftover.h.
#include "service/leftover.h"

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "platform/process.h"
#include "service/powershell.h"

namespace vesk {

namespace {

std::vector<std::string> candidate_programs(const std::vector<TaskInvocation>& candidates) {
    std::vector<std::string> programs;
    std::vector<std::string> keys;
    for (const auto& candidate : candidates) {
        std::string key = ascii_lower(candidate.program);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        programs.push_back(candidate.program);
    }
    return programs;
}

bool is_leftover_process(const ProcessRecord& record, const std::string& user_key,
                         const std::vector<TaskInvocation>& candidates, std::int64_t start_ms,
                         const std::vector<std::uint32_t>& task_pids, std::uint32_t own_pid) {
    if (record.path.empty() || record.command_line.empty()) return false;
    if (!record.created_ms || *record.created_ms >= start_ms) return false;
    if (ascii_lower(record.owner) != user_key) return false;
    if (record.pid == own_pid ||
        std::find(task_pids.begin(), task_pids.end(), record.pid) != task_pids.end()) {
        return false;
    }
    auto args = split_command_line(record.command_line);
    if (!args.empty()) args.erase(args.begin());
    const TaskInvocation started = invocation_from_args(record.path, args);
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const TaskInvocation& candidate) { return invocations_match(started, candidate); });
}

}  // namespace

std::vector<ProcessRecord> select_leftover_processes(const Processes& answer,
                                                     const std::vector<TaskInvocation>& candidates,
                                                     std::int64_t start_ms,
                                                     const std::vector<std::uint32_t>& task_pids,
                                                     std::uint32_t own_pid) {
    const std::string user_key = ascii_lower(answer.user);
    std::vector<ProcessRecord> selected;
    for (const auto& record : answer.processes) {
        if (is_leftover_process(record, user_key, candidates, start_ms, task_pids, own_pid)) {
            selected.push_back(record);
        }
    }
    return selected;
}

std::vector<ProcessRecord> find_leftover_processes(std::string_view name,
                                                   const std::vector<TaskInvocation>& candidates,
                                                   std::int64_t start_ms,
                                                   const std::vector<std::uint32_t>& task_pids,
                                                   Console& console) {
    const auto programs = candidate_programs(candidates);
    if (programs.empty()) return {};
    const auto own_pid = platform::current_process_id();
    const auto deadline = std::chrono::steady_clock::now() + kLeftoverWait;
    std::vector<ProcessRecord> found;
    for (;;) {
        auto answer = list_task_processes(programs);
        if (!answer) {
            console.err("warning: cannot list the processes that may be left over from the scheduled task " +
                        std::string(name) + ": " + answer.error().text() + "\n");
            return found;
        }
        found = select_leftover_processes(*answer, candidates, start_ms, task_pids, own_pid);
        if (found.empty() || std::chrono::steady_clock::now() >= deadline) return found;
        std::this_thread::sleep_for(kServicePoll);
    }
}

std::string leftover_report(std::string_view name, const std::vector<ProcessRecord>& processes) {
    std::string text = std::to_string(processes.size()) +
                       " process(es) may be left over from the scheduled task " + std::string(name) +
                       ", or be another gateway in its way. None was stopped:";
    for (const auto& process : processes) {
        text += "\n  PID " + std::to_string(process.pid) + ", started " + process.created + ": " +
                process.path + "\n    " + process.command_line;
    }
    return text;
}

}  // namespace vesk

