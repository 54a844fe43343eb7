// install-service; see install.h.
#include "service/install.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>
#include <variant>
#include <vector>

#include "base/text.h"
#include "platform/stdio.h"
#include "platform/tasksys.h"
#include "service/cmdline.h"
#include "service/leftover.h"
#include "service/powershell.h"
#include "service/schtasks.h"
#include "service/shellline.h"
#include "state/cmdsettings.h"
#include "state/paths.h"
#include "state/platform_fs.h"
#include "state/state.h"

namespace vesk {

namespace {

constexpr std::string_view kPublicUrlSetting = "public_url";
constexpr std::int64_t kPortMax = 65535;
// The environment file of the systemd user units installed with the program (vesk.service
// reads the options of `serve` from VESK_SERVE_ARGS there); the units name it as
// %E/tavro-mobile/vesk.env, which is this unless the user manager sets XDG_CONFIG_HOME.
constexpr std::string_view kUnitEnvironmentFile = "~/.config/tavro-mobile/vesk.env";
constexpr std::string_view kSharingViolationHint =
    " Another program keeps it open, as the vesk.exe that 1.7.0 started does: end it, then run "
    "install-service again (with --relay for VeskRelay).";
static_assert(kSharingViolationHint.size() == 141);
constexpr auto kNewInstanceWaitSeconds = std::chrono::duration_cast<std::chrono::seconds>(kNewInstanceWait);

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()); }

const TaskInfo* task_info(const TaskQuery& query) { return std::get_if<TaskInfo>(&query); }
bool is_error(const TaskQuery& query) { return std::holds_alternative<Error>(query); }

// What the preparation gives: the task's definition and where its log goes.
struct PreparedTask {
    Path dir;
    std::string log_path;
    TaskDefinition definition;
};

Result<PreparedTask> prepare_task(ServiceTaskKind kind, std::uint16_t port, std::string_view bind) {
    PreparedTask task;
    task.definition.command = utf8_lossy(TRY(platform::current_exe_path()));
    task.dir = config_dir() / kStateDirName;
    TRY(ensure_private_dir(task.dir));
    task.log_path = utf8_lossy(path_utf8(task.dir / service_log_name(kind)));
    task.definition.user = TRY(platform::current_user_sam_name());
    if (task.definition.user.empty()) return fail("GetUserNameExW returned an empty user");
    auto arguments = service_base_arguments(kind, port, bind);
    arguments.emplace_back(kLogFileOption);
    arguments.push_back(task.log_path);
    task.definition.arguments = join_command_line(arguments);
    return task;
}

// The first words of the failure M of a wait that ran out, from the last answer.
std::string wait_failure(std::string_view name, const TaskQuery& final_state, const TaskSnapshot& before) {
    const std::string task = std::string(name);
    if (is_error(final_state)) {
        return "cannot tell whether the scheduled task " + task + " has started a new instance";
    }
    const TaskInfo* info = task_info(final_state);
    const std::string not_started = "the scheduled task " + task + " has not started a new instance after " +
                                    seconds_text(kNewInstanceWaitSeconds) + " s";
    if (info == nullptr) return not_started;
    if (instances_seen_before(info->instances, before)) {
        return "an earlier instance of the scheduled task " + task + " still runs " +
               seconds_text(kNewInstanceWaitSeconds) + " s after it was started again";
    }
    if (!before.last_run || *before.last_run != info->last_run) {
        return "the scheduled task " + task + " started a new instance, which no longer runs";
    }
    return not_started;
}

std::vector<std::uint32_t> instance_pids(const TaskQuery& query) {
    std::vector<std::uint32_t> pids;
    if (const TaskInfo* info = task_info(query)) {
        for (const auto& instance : info->instances) pids.push_back(instance.pid);
    }
    return pids;
}

// Where registration and start ended: the failure M (none on success), the state read last,
// and whether the start request was accepted.
struct StartOutcome {
    std::optional<std::string> failure;
    TaskQuery final_state = TaskAbsent{};
    bool started = false;
};

// Polls until an instance runs whose GUID the snapshot does not hold, or kNewInstanceWait
// has passed.
StartOutcome wait_for_new_instance(const std::string& name, const TaskSnapshot& snapshot) {
    StartOutcome outcome;
    outcome.started = true;
    const auto deadline = std::chrono::steady_clock::now() + kNewInstanceWait;
    for (;;) {
        outcome.final_state = query_task_info(name);
        const TaskInfo* info = task_info(outcome.final_state);
        if (info != nullptr && !info->instances.empty() && !instances_seen_before(info->instances, snapshot)) {
            return outcome;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome.failure = wait_failure(name, outcome.final_state, snapshot);
            return outcome;
        }
        std::this_thread::sleep_for(kServicePoll);
    }
}

// Registers the task, takes the snapshot of what runs before the start (into `snapshot`),
// starts it and waits for the new instance.
StartOutcome register_and_start(const std::string& name, const PreparedTask& task, TaskSnapshot& snapshot) {
    StartOutcome outcome;
    if (auto registered = register_task(task.dir, name, task.definition); !registered) {
        outcome.failure = "cannot register the scheduled task " + name + ": " + registered.error().text();
        outcome.final_state = query_task_info(name);
        return outcome;
    }
    TaskQuery after = query_task_info(name);
    if (std::holds_alternative<TaskAbsent>(after)) {
        outcome.failure = "the scheduled task " + name + " is missing after it was registered";
        outcome.final_state = std::move(after);
        return outcome;
    }
    if (const auto* error = std::get_if<Error>(&after)) {
        outcome.failure = "cannot read the scheduled task " + name + ": " + error->text();
        outcome.final_state = query_task_info(name);
        return outcome;
    }
    snapshot = task_snapshot(after);
    if (auto run = run_schtasks({"/Run", "/TN", name}); !run) {
        outcome.failure = "cannot start the scheduled task " + name + ": " + run.error().text();
        outcome.final_state = query_task_info(name);
        return outcome;
    }
    return wait_for_new_instance(name, snapshot);
}

// Puts the remembered `public_url` back unless a non-empty one was stored meanwhile.
Result<void> restore_public_url(const std::string& remembered) {
    auto store = TRY(open_state());
    auto lock = TRY(lock_state(store));
    TRY(reload_state(store));
    const Json& data = store.data();
    auto settings = data.find("settings");
    if (settings != data.end() && settings->is_object()) {
        auto current = settings->find(std::string(kPublicUrlSetting));
        if (current != settings->end() && current->is_string() && !current->get<std::string>().empty()) {
            return ok();
        }
    }
    state_set_setting(store, kPublicUrlSetting, json_string(remembered));
    return save_state(store);
}

}  // namespace

std::int64_t now_unix_ms() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return std::max<std::int64_t>(ms, 0);
}

TaskSnapshot task_snapshot(const TaskQuery& query) {
    TaskSnapshot snapshot;
    if (const TaskInfo* info = task_info(query)) {
        snapshot.last_run = info->last_run;
        for (const auto& instance : info->instances) snapshot.instances.insert(instance.guid);
    }
    return snapshot;
}

bool instances_seen_before(const std::vector<TaskInstance>& instances, const TaskSnapshot& snapshot) {
    return std::any_of(instances.begin(), instances.end(), [&](const TaskInstance& instance) {
        return snapshot.instances.contains(instance.guid);
    });
}

std::string log_open_failure_text(std::string_view error_text, bool sharing_violation) {
    std::string text = "cannot be opened for writing: " + std::string(error_text) + ".";
    if (sharing_violation) text += kSharingViolationHint;
    return text;
}

std::string log_open_failure_text(const Error& error) {
    return log_open_failure_text(error.text(), platform::is_sharing_violation(error));
}

std::string task_scheduler_missing_text(ServiceTaskKind kind, std::uint16_t port, std::string_view bind) {
    const std::string refusal = "the Windows Task Scheduler (schtasks and powershell) is not available on this "
                                "system, so " + std::string(service_task_name(kind)) +
                                " cannot be set to start at logon";
    if (kind == ServiceTaskKind::Gateway) {
        const std::string command =
            join_shell_line({"vesk", "serve", "--bind", std::string(bind), "--port", std::to_string(port)});
        return refusal + ", and the gateway was not started.\n"
                         "  Start it now:       " + command + "\n"
                         "  Start it at logon:  systemctl --user enable --now vesk (the systemd user unit\n"
                         "                      vesk.service); it runs `vesk serve $VESK_SERVE_ARGS`, set in\n"
                         "                      " + std::string(kUnitEnvironmentFile);
    }
    return refusal + ", and the relay bridge was not started.\n"
                     "  A phone paired through the relay (a device `vesk add` stored stays paired) reaches this\n"
                     "  computer only while the bridge runs.\n"
                     "  Start it now:       vesk relay run\n"
                     "  Start it at logon:  systemctl --user enable --now vesk-relay (the systemd user unit\n"
                     "                      vesk-relay.service)\n"
                     "  Next time:          vesk add --no-service pairs a phone without this step";
}

Result<int> install_service(bool relay, std::int64_t port, std::string_view bind, Console& console) {
    if (port < 0 || port > kPortMax) return fail("port must be 0-65535, not " + std::to_string(port));
    const auto checked_port = static_cast<std::uint16_t>(port);
    const ServiceTaskKind kind = relay ? ServiceTaskKind::Relay : ServiceTaskKind::Gateway;
    if (!platform::task_scheduler_available()) {
        return fail(task_scheduler_missing_text(kind, checked_port, bind));
    }
    std::string remembered;
    if (kind == ServiceTaskKind::Gateway) {
        auto store = TRY(open_state());
        remembered = get_setting_text(store, kPublicUrlSetting);
        if (!remembered.empty()) TRY(update_settings(store, {{std::string(kPublicUrlSetting), json_string("")}}));
    }
    Result<int> outcome = register_and_start_task(kind, checked_port, bind, console);
    if (!remembered.empty() && (!outcome || !service_task_exists(ServiceTaskKind::Gateway))) {
        auto restored = restore_public_url(remembered);
        if (!restored) return restored.release_error();
    }
    return outcome;
}

Result<int> register_and_start_task(ServiceTaskKind kind, std::uint16_t port, std::string_view bind,
                                    Console& console) {
    const std::string name(service_task_name(kind));
    const PreparedTask task = TRY(prepare_task(kind, port, bind));
    const std::int64_t start_ms = now_unix_ms();

    const TaskQuery found = query_task_info(name);
    if (const auto* error = std::get_if<Error>(&found)) {
        return fail("cannot read the scheduled task " + name + ": " + error->text());
    }
    std::vector<TaskInvocation> candidates;
    if (const TaskInfo* info = task_info(found)) candidates = action_invocations(info->actions);
    if (auto own = task_invocation(task.definition.command, task.definition.arguments)) {
        candidates.push_back(std::move(*own));
    }
    TaskSnapshot snapshot = task_snapshot(found);

    auto [failure, final_state, started] = register_and_start(name, task, snapshot);

    std::vector<ProcessRecord> leftovers;
    if (started && !is_error(final_state)) {
        const TaskInfo* info = task_info(final_state);
        if (info == nullptr || !instances_seen_before(info->instances, snapshot)) {
            leftovers = find_leftover_processes(name, candidates, start_ms, instance_pids(final_state), console);
        }
    }

    if (!failure) {
        console.out("installed scheduled task: " + name + " (runs at logon)\n");
        console.out("logs: " + task.log_path + "\n");
        int status = 0;
        if (auto log = platform::check_appendable(task.log_path); !log) {
            console.err("vesk: the log " + task.log_path + " " + log_open_failure_text(log.error()) + "\n");
            status = 1;
        }
        if (!leftovers.empty()) {
            console.err("vesk: " + leftover_report(name, leftovers) + "\n");
            status = 1;
        }
        return status;
    }

    std::string text = *failure + ". " + describe_task_state(name, final_state);
    if (started) {
        text += " Its log: " + task.log_path;
        const TaskInfo* info = task_info(final_state);
        if (info != nullptr && info->instances.empty()) {
            if (auto log = platform::check_appendable(task.log_path); !log) {
                text += ", which " + log_open_failure_text(log.error());
            }
        }
    }
    if (!leftovers.empty()) text += "\n" + leftover_report(name, leftovers);
    if (started && (is_error(final_state) || task_snapshot(final_state) != snapshot)) {
        console.err("vesk: " + text + "\n");
        return 1;
    }
    return fail(text);
}

}  // namespace vesk
