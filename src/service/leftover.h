// Earlier gateways or relay bridges that may stand in the way of a scheduled task: found after
// the service commands' own work, waited for up to 10 s, then named. Nothing here ever ends
// or signals a process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "service/cmdline.h"
#include "service/taskinfo.h"

namespace vesk {

// How long left-over processes are given to go away, and the pause between two passes.
inline constexpr auto kLeftoverWait = std::chrono::milliseconds(10'000);
inline constexpr auto kServicePoll = std::chrono::milliseconds(250);

// The processes of one answer that count as left over: known path and command line, created
// (known) strictly before `start_ms`, owned by the answer's user, neither this process nor one
// of `task_pids`, and started as one of the candidates (invocations_match).
std::vector<ProcessRecord> select_leftover_processes(const Processes& answer,
                                                     const std::vector<TaskInvocation>& candidates,
                                                     std::int64_t start_ms,
                                                     const std::vector<std::uint32_t>& task_pids,
                                                     std::uint32_t own_pid);

// Asks for the candidates' programs (duplicates by ASCII case left out; no query without
// any) every kServicePoll until none is left over or kLeftoverWait has passed, and answers
// those of the last pass. A failing query writes its warning to `console` (standard error)
// and answers the previous pass's records.
std::vector<ProcessRecord> find_leftover_processes(std::string_view name,
                                                   const std::vector<TaskInvocation>& candidates,
                                                   std::int64_t start_ms,
                                                   const std::vector<std::uint32_t>& task_pids,
                                                   Console& console);

// "{n} process(es) may be left over from the scheduled task {name}, or be another gateway in
// its way. None was stopped:" and "\n  PID {pid}, started {created}: {path}\n    {command
// line}" for each; no line break at the end.
std::string leftover_report(std::string_view name, const std::vector<ProcessRecord>& processes);

}  // namespace vesk
