#include "agents/stoprecord.h"

#include <algorithm>
#include <array>
#include <climits>

#include <nlohmann/json.hpp>

namespace vesk {

namespace {

constexpr std::array<std::string_view, 11> kStopFailureKinds = {
    "rate_limit",        "server_error",          "billing_error",         "account_on_hold",
    "invalid_request",   "model_not_found",       "max_output_tokens",     "authentication_failed",
    "oauth_org_not_allowed", "cloud_credential_error", "unknown"};

bool is_string_equal(const Json& object, const char* key, std::string_view text) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

Json counter_json(const std::optional<std::int64_t>& counter) {
    return counter ? Json(*counter) : Json(nullptr);
}

Json hook_object(const Json& input) {
    Json hook = Json::object();
    if (auto it = input.find("session_id"); it != input.end()) hook["session_id"] = *it;
    if (is_string_equal(input, "hook_event_name", "StopFailure")) {
        hook["hook_event_name"] = "StopFailure";
        std::string kind = "unknown";
        if (auto it = input.find("error"); it != input.end() && it->is_string()) {
            const auto& given = it->get_ref<const std::string&>();
            if (std::find(kStopFailureKinds.begin(), kStopFailureKinds.end(), given) !=
                kStopFailureKinds.end()) {
                kind = given;
            }
        }
        hook["error"] = kind;
    }
    if (auto it = input.find("background_tasks"); it != input.end()) {
        if (it->is_null()) {
            hook["background_tasks"] = nullptr;
        } else if (it->is_array()) {
            Json tasks = Json::array();
            for (const Json& element : *it) {
                Json task = Json::object();
                if (element.is_object()) {
                    for (const char* key : {"id", "type", "status"}) {
                        if (auto m = element.find(key); m != element.end()) task[key] = *m;
                    }
                }
                tasks.push_back(std::move(task));
            }
            hook["background_tasks"] = std::move(tasks);
        }
    }
    return hook;
}

std::optional<std::int64_t> signed_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? std::nullopt : json_signed64(*it);
}

std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::string text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::optional<Json> read_stop_hook_input(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& input = *parsed;
    if (is_string_equal(input, "hook_event_name", "StopFailure")) {
        auto agent_id = input.find("agent_id");
        if (agent_id != input.end() && agent_id->is_string() && !agent_id->get_ref<const std::string&>().empty()) {
            return std::nullopt;
        }
    }
    return std::move(*parsed);
}

Json stop_snapshot_record(const StopHookTask& task, const Json& input, std::string_view stop_id, Micros received_at) {
    Json record = Json::object();
    record["agent"] = task.agent;
    record["pane_id"] = task.pane_id;
    record["terminal_id"] = task.terminal_id;
    record["state_change_seq"] = counter_json(task.state_change_seq);
    record["revision"] = counter_json(task.revision);
    record["received_at"] = static_cast<std::uint64_t>(received_at);
    record["stop_id"] = std::string(stop_id);
    record["hook"] = hook_object(input);
    return record;
}

std::uint64_t teammate_tasks(const Json& input) {
    auto it = input.find("background_tasks");
    if (it == input.end() || !it->is_array()) return 0;
    return static_cast<std::uint64_t>(std::count_if(it->begin(), it->end(), [](const Json& task) {
        return task.is_object() && is_string_equal(task, "type", "teammate");
    }));
}

std::optional<std::int64_t> json_signed64(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<StopRecord> stop_record_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const Json* hook = &value;
    if (auto it = value.find("hook"); it != value.end()) {
        if (!it->is_object()) return std::nullopt;
        hook = &*it;
    }
    StopRecord record;
    record.state_change_seq = signed_member(value, "state_change_seq");
    record.revision = signed_member(value, "revision");
    record.teammates_working = unsigned_member(value, "teammates_working");
    record.received_at = unsigned_member(value, "received_at").value_or(0);
    record.agent = text_member(value, "agent");
    record.session_id = text_member(*hook, "session_id");
    record.pane_id = text_member(value, "pane_id");
    record.terminal_id = text_member(value, "terminal_id");
    record.stop_id = text_member(value, "stop_id");
    if (auto tasks = hook->find("background_tasks"); tasks != hook->end() && tasks->is_array()) {
        std::vector<StopRecord::Task> list;
        list.reserve(tasks->size());
        for (const Json& task : *tasks) {
            StopRecord::Task entry;
            if (task.is_object()) {
                if (auto type = task.find("type"); type != task.end() && type->is_string()) {
                    entry.type = type->get<std::string>();
                }
            }
            list.push_back(std::move(entry));
        }
        record.background_tasks = std::move(list);
    }
    if (auto event = hook->find("hook_event_name");
        event != hook->end() && event->is_string() && event->get_ref<const std::string&>() == "StopFailure") {
        std::string error = text_member(*hook, "error");
        record.error = error.empty() ? "unknown" : std::move(error);
    }
    return record;
}

}  // namespace vesk
