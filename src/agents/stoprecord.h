// A stop as the Stop hook records it and the gateway reads it back: the hook's input, the
// snapshot record built from it, and the record read from a snapshot's JSON. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vesk {

// Microseconds since 1970 (0 before), and durations in microseconds.
using Micros = unsigned __int128;

struct StopHookTask {
    std::optional<std::int64_t> state_change_seq;
    std::optional<std::int64_t> revision;
    std::string agent;
    std::string pane_id;
    std::string terminal_id;
    std::string input;  // the hook's JSON, as read
};

// The hook's input as a JSON object; none for anything else, and for the StopFailure of a
// subagent (a non-empty text "agent_id"), which is not the agent's own stop.
std::optional<Json> read_stop_hook_input(std::string_view text);

// The snapshot record of a stop, "teammates_working" aside: the task's pane, agent and
// counters, the stop's id and time, and under "hook" the input's session, failure kind and
// background tasks (of each only "id", "type" and "status").
Json stop_snapshot_record(const StopHookTask& task, const Json& input, std::string_view stop_id, Micros received_at);

// The entries of the input's "background_tasks" whose "type" is "teammate".
std::uint64_t teammate_tasks(const Json& input);

struct StopRecord {
    std::optional<std::int64_t> state_change_seq;
    std::optional<std::int64_t> revision;
    std::optional<std::uint64_t> teammates_working;
    Micros received_at = 0;
    std::string agent;
    std::string session_id;
    std::string pane_id;
    std::string terminal_id;
    std::string stop_id;
    // The hook's task list: of each entry only its `type`, when it is an object with a
    // string `type` (all that the counts and texts use).
    struct Task {
        std::optional<std::string> type;
    };
    std::optional<std::vector<Task>> background_tasks;
    std::optional<std::string> error;
};

// Pure: a JSON integer that fits a signed 64-bit number; none for anything else (a larger
// integer, a fraction, another type).
std::optional<std::int64_t> json_signed64(const Json& value);

// Pure: a record from a snapshot's JSON; none when the top level or its "hook" is no object.
std::optional<StopRecord> stop_record_from_json(const Json& value);

// A JSON integer that fits a signed 64-bit number; none for anything else (a larger integer, a
// fraction, another type).
std::optional<std::int64_t> json_signed64(const Json& value);

// A record from a snapshot's JSON; none when the top level or its "hook" is no object.
std::optional<StopRecord> stop_record_from_json(const Json& value);

}  // namespace vesk
