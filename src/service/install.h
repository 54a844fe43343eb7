// `vesk install-service`: the direct gateway (`serve`) or the relay bridge (`relay run`) as a
// per-user scheduled task that starts at every logon. It registers the task, starts it, waits
// for a new instance, names left-over processes of earlier starts, and says where the task's
// program writes its log. Sequential and blocking on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/result.h"
#include "service/taskinfo.h"
#include "service/taskkind.h"

namespace vesk {

// How long the command waits for the started task to show a new instance.
inline constexpr auto kNewInstanceWait = std::chrono::milliseconds(10'000);

// Unix milliseconds from the system clock; 0 before 1970.
std::int64_t now_unix_ms();

// What tells whether a task has run: its last run (none when it does not exist) and the GUIDs
// of its running instances.
struct TaskSnapshot {
    std::optional<std::string> last_run;
    std::set<std::string> instances;
    bool operator==(const TaskSnapshot&) const = default;
};
// The snapshot of a query that is not an error (an error gives the empty snapshot).
TaskSnapshot task_snapshot(const TaskQuery& query);
// Whether an instance's GUID is in the snapshot.
bool instances_seen_before(const std::vector<TaskInstance>& instances, const TaskSnapshot& snapshot);

// "cannot be opened for writing: {error}.", and the hint on the program that keeps the log
// open when the open failed with a sharing violation.
std::string log_open_failure_text(std::string_view error_text, bool sharing_violation);
std::string log_open_failure_text(const Error& error);

// The refusal where the Task Scheduler is missing: names the task, says that nothing was started,
// and gives the command that starts it now (quoted for a POSIX shell) and the systemd user unit
// that starts it at logon; for the relay bridge also `vesk add --no-service`.
std::string task_scheduler_missing_text(ServiceTaskKind kind, std::uint16_t port, std::string_view bind);

// The command: the port range first ("port must be 0-65535, not {}"), then the Task
// Scheduler's presence, then (gateway only) `public_url` emptied while the task is installed
// and put back when the installation fails or leaves no task, unless a non-empty one was
// stored meanwhile. Prints its own lines; an error is printed by the caller as "vesk: …".
Result<int> install_service(bool relay, std::int64_t port, std::string_view bind,
                            Console& console = std_console());

// Registers and starts the task of `kind` and waits for its new instance; 0, 1 (reported
// already), or the error to report.
Result<int> register_and_start_task(ServiceTaskKind kind, std::uint16_t port, std::string_view bind,
                                    Console& console);

}  // namespace vesk
