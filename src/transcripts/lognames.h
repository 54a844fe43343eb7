// The names of the agents' session logs: session ids, codex rollout names and the rules that
// tell a log among a process's open files. Pure text tests, byte for byte.
#pragma once

#include <string_view>

namespace vesk {

// Whether `text` is a session id: 36 characters, lower-case hexadecimal digits in groups of
// 8, 4, 4, 4 and 12 joined by "-", nothing before or after.
bool is_session_id(std::string_view text);

// A codex log of the session `id` in a day folder: "rollout-", then (not overlapping it) "-",
// the id and ".jsonl"; codex puts the start time between the two.
bool is_rollout_name_for(std::string_view name, std::string_view id);

// Any codex log in a day folder: at least 14 bytes, "rollout-" ... ".jsonl".
bool is_rollout_name(std::string_view name);

// The last segment of a resolved path as the open-file rules read it: a codex log
// ("rollout-" ... ".jsonl", at least 8 bytes) and a claude log (a session id, then ".jsonl").
bool is_open_codex_log_name(std::string_view base);
bool is_open_claude_log_name(std::string_view base);

// The part of `path` after its last "/" (all of it when it has none).
std::string_view last_segment(std::string_view path);

}  // namespace vesk
