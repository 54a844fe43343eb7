// What the process-based session discovery reads of outside programs' answers: the pane's
// foreground processes in tavro's `pane process-info` reply, the open files `lsof -Fn`
// lists, and the marks of a codex process on its command line. Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vesk {

// Processes of one pane looked at, at most.
inline constexpr std::size_t kMaxPaneProcesses = 16;

// The process objects of {"result": {"process_info": {"foreground_processes": [...]}}} (a
// falsy "result" counts as {}; "" as the reply {}) whose "pid" is a JSON integer that fits 64
// signed bits (7.0 does not), the first kMaxPaneProcesses of them. Empty wherever a value has
// the wrong type or the text is not JSON.
std::vector<Json> foreground_processes(std::string_view reply_text);

// The paths of `lsof -Fn` output: the lines "n/..." without their "n" (a "\r" before a line's
// "\n" dropped).
std::vector<std::string> lsof_open_paths(std::string_view output);

// Whether a process is codex: its "name" is the text "codex", or the last "/"-segment of the
// first "argv" item (a text, else its repr) is "codex".
bool is_codex_process(const Json& process);

// The session id a codex process resumes: the first session id after the first "resume" among
// its "argv" items (as texts); none when there is no such pair.
std::optional<std::string> codex_resume_id(const Json& process);

}  // namespace vesk
