// Finding the session log of a pane's coding agent from the session id tavro reports:
//   codex   <codex root>/<year>/<month>/<day>/rollout-<start>-<id>.jsonl
//   claude  <claude root>/<project>/<id>.jsonl
// The roots are VESK_CODEX_SESSIONS and VESK_CLAUDE_PROJECTS when set (valid UTF-8, not
// empty), else ~/.codex/sessions and ~/.claude/projects. Only a log whose resolved path lies
// inside the resolved root counts, so a link out of the root is never followed.
//
// None of these report errors: an unreadable folder, a missing root, a malformed id or an
// unknown agent give none, false or nothing. All block the calling thread on the file system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vesk {

// The cached lookup, for "codex" and "claude" (exactly; any other agent gives none and leaves
// the cache alone). The cache is process-wide: a path found stays until a later search for the
// same agent and id replaces it, and is used only while it still names a regular file (links
// followed); a miss is not remembered, so the next call searches again.
std::optional<std::string> find_session_file(std::string_view agent, std::string_view session_id);

// Whether the pane's "agent_session" ({"kind": "id", "agent", "value"}) names a log that
// find_session_file finds. Fills the cache for the transcript request that follows.
bool pane_has_session_file(const Json& pane);

// The uncached searches: the resolved path of the log, or none. Of several codex logs of one
// id, the one whose path sorts first.
std::optional<std::string> codex_session_file(std::string_view session_id);
std::optional<std::string> claude_session_file(std::string_view session_id);

// The roots as texts, from the environment at each call.
std::string codex_sessions_dir();
std::string claude_projects_dir();

// Calls `visit` with each day folder of the codex tree under `root` (<year>/<month>/<day>,
// each level listed with list_dir_entries) and each name in it, in that sorted order.
void walk_codex_days(const std::string& root,
                     const std::function<void(const std::string& day_dir, const std::string& name)>& visit);

// The names in `folder`, sorted as bytes, without hidden names (a leading ".") and names that
// are not valid UTF-8; with `dirs_only` only those that lead to a folder (links followed).
// Empty when the folder cannot be listed.
std::vector<std::string> list_dir_entries(std::string_view folder, bool dirs_only);

}  // namespace vesk
