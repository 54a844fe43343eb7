// libFuzzer target for the two PowerShell answers of the service commands: the task listing
// and the process listing, on any output.
//
// Checks, beyond "no crash": every failure names the listing it read; a byte-order mark in
// front changes nothing; what was read, written back as the script's JSON, reads as the same;
// the account of a task's state has one of its three forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "service/taskinfo.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

Json task_json(const TaskInfo& info) {
    Json value = Json::object();
    value["enabled"] = info.enabled;
    Json actions = Json::array();
    for (const auto& action : info.actions) actions.push_back({{"command", action.command}, {"arguments", action.arguments}});
    value["actions"] = std::move(actions);
    Json instances = Json::array();
    for (const auto& instance : info.instances) instances.push_back({{"guid", instance.guid}, {"pid", instance.pid}});
    value["instances"] = std::move(instances);
    value["last_run"] = info.last_run;
    value["last_result"] = info.last_result;
    value["owner"] = "O:" + info.owner;
    value["elevated"] = info.elevated;
    return value;
}

Json processes_json(const Processes& answer) {
    Json value = Json::object();
    value["user"] = answer.user;
    Json list = Json::array();
    for (const auto& p : answer.processes) {
        Json record = {{"pid", p.pid}, {"created", p.created}, {"path", p.path},
                       {"command_line", p.command_line}, {"owner", p.owner}};
        record["created_ms"] = p.created_ms ? Json(*p.created_ms) : Json();
        list.push_back(std::move(record));
    }
    value["processes"] = std::move(list);
    return value;
}

bool same_task(const TaskInfo& a, const TaskInfo& b) {
    if (a.enabled != b.enabled || a.last_run != b.last_run || a.last_result != b.last_result ||
        a.owner != b.owner || a.elevated != b.elevated || a.actions.size() != b.actions.size() ||
        a.instances.size() != b.instances.size())
        return false;
    for (std::size_t i = 0; i < a.actions.size(); ++i)
        if (a.actions[i].command != b.actions[i].command || a.actions[i].arguments != b.actions[i].arguments) return false;
    for (std::size_t i = 0; i < a.instances.size(); ++i)
        if (a.instances[i].guid != b.instances[i].guid || a.instances[i].pid != b.instances[i].pid) return false;
    return true;
}

bool same_processes(const Processes& a, const Processes& b) {
    if (a.user != b.user || a.processes.size() != b.processes.size()) return false;
    for (std::size_t i = 0; i < a.processes.size(); ++i) {
        const auto &x = a.processes[i], &y = b.processes[i];
        if (x.pid != y.pid || x.created_ms != y.created_ms || x.created != y.created || x.path != y.path ||
            x.command_line != y.command_line || x.owner != y.owner)
            return false;
    }
    return true;
}

void check_task(std::string_view output) {
    const TaskQuery query = read_task_listing(output);
    const bool has_mark = output.starts_with("\xEF\xBB\xBF");
    const TaskQuery marked = has_mark ? query : read_task_listing("\xEF\xBB\xBF" + std::string(output));
    check(query.index() == marked.index());
    const std::string account = describe_task_state("VeskServe", query);
    if (const auto* error = std::get_if<Error>(&query)) {
        check(error->text().starts_with("unexpected task listing: "));
        check(std::get<Error>(marked).text() == error->text());
        check(account == "Its state could not be read again: " + error->text());
        return;
    }
    if (std::holds_alternative<TaskAbsent>(query)) {
        check(account == "The scheduled task VeskServe does not exist.");
        return;
    }
    const TaskInfo& info = std::get<TaskInfo>(query);
    check(same_task(std::get<TaskInfo>(marked), info));
    check(account.starts_with(std::string("VeskServe is ") + (info.enabled ? "enabled" : "disabled")));
    const TaskQuery again = read_task_listing(json_dumps(task_json(info), kJsonPythonDefault));
    check(std::holds_alternative<TaskInfo>(again) && same_task(std::get<TaskInfo>(again), info));
}

void check_processes(std::string_view output) {
    const auto answer = read_process_listing(output);
    const auto marked = output.starts_with("\xEF\xBB\xBF") ? read_process_listing(output)
                                                             : read_process_listing("\xEF\xBB\xBF" + std::string(output));
    check(answer.ok() == marked.ok());
    if (!answer) {
        check(answer.error().text().starts_with("unexpected process listing: "));
        check(marked.error().text() == answer.error().text());
        return;
    }
    check(same_processes(*marked, *answer));
    const auto again = read_process_listing(json_dumps(processes_json(*answer), kJsonCompact));
    check(again && same_processes(*again, *answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    check_task(output);
    check_processes(output);
    return 0;
}
