// The shapes the session-manager client makes of tavro's replies: the running sessions, the
// nodes of the workspace tree, the text of a pane read, and the links and front cut of the
// pane text sent to the phone. Pure functions of JSON values and texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vesk {

// Bytes the pane text may take once written as a JSON string (quotes and escapes included,
// Python's default ASCII-only escaping).
inline constexpr std::size_t kPaneTextBudgetBytes = 49152;
inline constexpr std::size_t kPaneTextMaxLinks = 50;
// Links shorter than this, once trimmed, are dropped.
inline constexpr std::size_t kPaneLinkMinBytes = 12;

// The "result" member of a reply when it is an object, else the reply when it is an object,
// else an empty object.
Json reply_result_object(const Json& reply);
// The array under `key` in reply_result_object(reply); an empty array otherwise.
Json reply_result_list(const Json& reply, std::string_view key);

// The elements of the reply's top-level "sessions" array whose "running" is truthy.
Json running_sessions(const Json& reply);

// One workspace node of the tree: its tabs from `tabs`, each with the panes of `panes` whose
// tab_id equals its own, each pane joined to the last agent record naming it.
Json workspace_tree_node(const Json& workspace, const Json& tabs, const Json& panes,
                         const Json& agents);

// The text of a `pane read` reply: the first of "text", "content", "output", "raw" in the
// reply's result that is a text or a list (a list joined with "\n", each element as Python's
// str()), else "lines" when it is a list, else "".
std::string pane_reply_text(const Json& reply);

// The web links of `text`, trimmed of closing punctuation, the last-shown first, each once,
// at most kPaneTextMaxLinks.
std::vector<std::string> pane_text_links(std::string_view text);
// The length of `text` written as a JSON string by json_dumps with the Python defaults.
std::size_t json_string_dump_len(std::string_view text);
// The byte offset at which the text sent to the phone starts: 0 when it fits the budget, else
// the smallest character start whose rest fits, moved past the first following "\n" that is
// not the last character.
std::size_t pane_text_cut(std::string_view text);

}  // namespace vesk
