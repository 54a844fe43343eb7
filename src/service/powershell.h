// The PowerShell side of the scheduled-task service: the two scripts built into the program,
// how a script is handed to PowerShell, the task and process queries that read their answers,
// and the relay bridge's one-line running test. Everything here blocks the calling thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/taskinfo.h"

namespace vesk {

// The only inputs of the scripts, set for PowerShell's own environment.
inline constexpr std::string_view kTaskNameVariable = "VESK_TASK_NAME";
inline constexpr std::string_view kExePathsVariable = "VESK_EXE_PATHS";
// relay_task_running's query; it is the quick test of `add`.
inline constexpr auto kRelayStateQueryTimeout = std::chrono::seconds(10);

// The task script: one compact JSON line with the state of the task named $env:VESK_TASK_NAME
// in the root folder, or {"exists":false}. 1,785 bytes, starting with a line feed.
extern const std::string_view kTaskScript;
// The process script: the processes whose executable is one of the line-separated paths of
// $env:VESK_EXE_PATHS (case ignored), with the SID of the answering user. 1,620 bytes.
extern const std::string_view kProcessScript;

// Standard base64 of the script's UTF-16LE code units: the value of -EncodedCommand.
std::string encode_powershell_command(std::string_view script);

// `powershell -NoProfile -NonInteractive -EncodedCommand <script>` with one variable added to
// the environment: its standard output, or "PowerShell failed ({exit code}): {standard error}"
// (decoded as UTF-8), or "PowerShell did not finish within 30 s".
Result<std::string> run_powershell(std::string_view script, std::string_view variable,
                                   std::string_view value);

// The state of one scheduled task.
TaskQuery query_task_info(std::string_view name);
// The processes started from `paths` (joined with line feeds for the script).
Result<Processes> list_task_processes(const std::vector<std::string>& paths);

// Whether PowerShell reports the relay bridge's task as running: `-Command
// "(Get-ScheduledTask -TaskName 'VeskRelay').State"` exits with 0 and prints "running" in any
// letter case (trimmed). False on every failure, without the tool, and after
// kRelayStateQueryTimeout (the query is killed then).
bool relay_task_running(std::chrono::nanoseconds limit = kRelayStateQueryTimeout);

}  // namespace vesk
