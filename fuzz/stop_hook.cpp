// libFuzzer target for a stop as the Stop hook records it and the gateway reads it back: the
// hook's input, the snapshot record made from it, and the record reader on any snapshot JSON.
//
// Checks, beyond "no crash": the record written for an input and read back keeps the task's
// pane, agent, counters and stop id, the input's session, background task types and failure
// kind (always one of the known kinds); a subagent's failure is never recorded; the reader
// takes any JSON without failing for more than a missing object.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/stoprecord.h"
#include "base/json.h"
#include "base/text.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

constexpr std::string_view kFailureKinds[] = {"rate_limit", "server_error", "billing_error", "account_on_hold",
                                              "invalid_request", "model_not_found", "max_output_tokens",
                                              "authentication_failed", "oauth_org_not_allowed",
                                              "cloud_credential_error", "unknown"};

std::string text_of(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    auto any = parse_json_document(bytes);
    if (const Json* value = std::get_if<Json>(&any)) {
        const auto read = stop_record_from_json(*value);
        const bool hook_ok = value->is_object() && (!value->contains("hook") || (*value)["hook"].is_object());
        check(read.has_value() == hook_ok);
        if (read && read->error) check(!read->error->empty());
    }

    const auto input = read_stop_hook_input(bytes);
    if (!input) return 0;
    check(input->is_object());
    const bool failure = text_of(*input, "hook_event_name") == "StopFailure";
    if (failure) check(text_of(*input, "agent_id").empty());

    StopHookTask task;
    task.agent = "claude";
    task.pane_id = utf8_lossy(bytes.substr(0, 16));
    task.terminal_id = "t1";
    task.state_change_seq = static_cast<std::int64_t>(size) - 7;
    const Json record = stop_snapshot_record(task, *input, "1-2-3", Micros{1'700'000'000'000'000});
    const auto reread = parse_json(json_dumps(record, kJsonCompact));
    check(reread.ok());
    const auto back = stop_record_from_json(*reread);
    check(back.has_value());
    check(back->agent == task.agent && back->pane_id == task.pane_id && back->terminal_id == task.terminal_id);
    check(back->state_change_seq == task.state_change_seq && !back->revision && back->stop_id == "1-2-3");
    check(back->received_at == Micros{1'700'000'000'000'000});
    check(back->session_id == text_of(*input, "session_id"));
    if (failure) {
        check(back->error && std::find(std::begin(kFailureKinds), std::end(kFailureKinds), *back->error) !=
                                 std::end(kFailureKinds));
    } else {
        check(!back->error);
    }
    const auto tasks = input->find("background_tasks");
    if (tasks != input->end() && tasks->is_array()) {
        check(back->background_tasks && back->background_tasks->size() == tasks->size());
        std::uint64_t teammates = 0;
        for (std::size_t i = 0; i < tasks->size(); ++i) {
            const Json& given = (*tasks)[i];
            const bool typed = given.is_object() && given.contains("type") && given["type"].is_string();
            check(typed ? (*back->background_tasks)[i].type == given["type"].get<std::string>()
                        : !(*back->background_tasks)[i].type);
            teammates += typed && given["type"] == "teammate";
        }
        check(teammate_tasks(*input) == teammates);
    } else {
        check(!back->background_tasks && teammate_tasks(*input) == 0);
    }
    return 0;
}
