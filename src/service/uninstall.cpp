// uninstall-service; see uninstall.h.
#include "service/uninstall.h"

#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/tasksys.h"
#include "service/cmdline.h"
#include "service/install.h"
#include "service/leftover.h"
#include "service/powershell.h"
#include "service/schtasks.h"

namespace vesk {

namespace {

constexpr auto kEndedInstanceWaitSeconds = std::chrono::duration_cast<std::chrono::seconds>(kEndedInstanceWait);

bool runs_or_unknown(const TaskQuery& query) {
    if (std::holds_alternative<Error>(query)) return true;
    const auto* info = std::get_if<TaskInfo>(&query);
    return info != nullptr && !info->instances.empty();
}

// Ends the task's instances and waits for them; false (reported) when one still runs or its
// state cannot be read at the deadline.
bool end_instances(const std::string& name, Console& console) {
    const auto ended = run_schtasks({"/End", "/TN", name});
    const auto deadline = std::chrono::steady_clock::now() + kEndedInstanceWait;
    for (;;) {
        const TaskQuery query = query_task_info(name);
        if (!runs_or_unknown(query)) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            const std::string what = std::holds_alternative<Error>(query)
                                         ? "cannot tell whether the scheduled task " + name + " still runs"
                                         : "the scheduled task " + name + " still runs";
            const std::string why = ended ? "" : " (stopping it failed: " + ended.error().text() + ")";
            console.err("vesk: " + what + " " + std::to_string(kEndedInstanceWaitSeconds.count()) +
                        " s after it was stopped" + why + "; it is disabled, not deleted. " +
                        describe_task_state(name, query) + "\n");
            return false;
        }
        std::this_thread::sleep_for(kServicePoll);
    }
}

// One task: 0 when it is gone (or never was) and nothing is left over, else 1.
int uninstall_task(ServiceTaskKind kind, Console& console) {
    const std::string name(service_task_name(kind));
    const std::int64_t start_ms = now_unix_ms();
    const TaskQuery found = query_task_info(name);
    if (std::holds_alternative<TaskAbsent>(found)) return 0;
    if (const auto* error = std::get_if<Error>(&found)) {
        console.err("vesk: cannot read the scheduled task " + name + ": " + error->text() + "\n");
        return 1;
    }
    const auto candidates = action_invocations(std::get<TaskInfo>(found).actions);

    if (auto disabled = run_schtasks({"/Change", "/TN", name, "/DISABLE"}); !disabled) {
        console.err("vesk: cannot disable the scheduled task " + name + ": " + disabled.error().text() +
                    ". " + describe_task_state(name, query_task_info(name)) + "\n");
        return 1;
    }
    if (runs_or_unknown(query_task_info(name)) && !end_instances(name, console)) return 1;

    const auto leftovers = find_leftover_processes(name, candidates, start_ms, {}, console);
    int status = 0;
    if (auto deleted = run_schtasks({"/Delete", "/F", "/TN", name}); !deleted) {
        console.err("vesk: cannot delete the scheduled task " + name + ": " + deleted.error().text() +
                    "; it is disabled and stopped, not deleted. " +
                    describe_task_state(name, query_task_info(name)) + "\n");
        status = 1;
    } else {
        console.out("removed scheduled task " + name + "\n");
    }
    if (!leftovers.empty()) {
        console.err("vesk: " + leftover_report(name, leftovers) + "\n");
        status = 1;
    }
    return status;
}

}  // namespace

std::vector<ServiceTaskKind> uninstall_task_kinds(bool relay, bool all) {
    if (relay) return {ServiceTaskKind::Relay};
    if (all) return {ServiceTaskKind::Gateway, ServiceTaskKind::Relay};
    return {ServiceTaskKind::Gateway};
}

int uninstall_service(const std::vector<ServiceTaskKind>& kinds, Console& console) {
    if (!platform::task_scheduler_available()) return 0;
    int status = 0;
    for (const auto kind : kinds) {
        if (uninstall_task(kind, console) != 0) status = 1;
    }
    return status;
}

}  // namespace vesk
