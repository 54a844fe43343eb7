// The tavro calls of the session-manager client: listings and the workspace tree, pane text,
// and the pane input and focus actions. Each is one or more run_tavro calls with the 8 s limit,
// made one after another.
//
// Ids that come from the phone (panes, tabs, workspaces, key targets) must be layout ids
// (phoneid.h) and are refused with "bad {name}: {repr}" before tavro runs, so none can be
// taken for an option. Keys and text follow an end-of-options marker: tavro gets
// `pane send-keys <target> -- <key>...` and `pane send-text <pane> -- <text>`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/async.h"
#include "base/json.h"
#include "tavro/locator.h"
#include "tavro/run.h"

namespace vesk {

// The longest text that tavro_send_text passes on, in UTF-8 bytes.
inline constexpr std::size_t kTavroSendTextMaxBytes = 32768;

// Listings. Each gives a JSON array, or the failing call's error unchanged.
// `session list --json`: the entries of the top-level "sessions" whose "running" is truthy.
awaitable<TavroResult<Json>> tavro_session_list(TavroLocator locator);
// `agent list`: the "agents" array of the reply's result.
awaitable<TavroResult<Json>> tavro_agent_list(TavroLocator locator);
// `workspace list`: the "workspaces" array of the reply's result.
awaitable<TavroResult<Json>> tavro_workspace_list(TavroLocator locator);
// {"workspaces": [...], "agents": [...]}: `workspace list`, `agent list`, then per workspace
// `tab list` and `pane list` (with `--workspace <id>` when the id is a non-empty text). A
// failed tab or pane listing gives that workspace no tabs; the first two calls are fatal.
awaitable<TavroResult<Json>> tavro_workspaces_tree(TavroLocator locator);

// `pane read <pane> --source <source> --lines <lines> --format text`: the text of the reply.
awaitable<TavroResult<std::string>> tavro_pane_read(TavroLocator locator, std::string pane,
                                                    std::string source, std::int64_t lines);
// {"pane", "text", "links", "truncated"} for the named pane (none or "": the focused one, from
// `api snapshot`), read from the source "recent-unwrapped"; "no focused pane" when there is
// none.
awaitable<TavroResult<Json>> tavro_pane_text(TavroLocator locator, std::optional<std::string> pane,
                                             std::int64_t lines);

// Actions; each answers tavro's reply as run_tavro gives it.
// "no keys given" for an empty list.
awaitable<TavroResult<Json>> tavro_send_keys(TavroLocator locator, std::string target,
                                             std::vector<std::string> keys);
// The same through `agent send-keys <target> -- <key>...`.
awaitable<TavroResult<Json>> tavro_agent_send_keys(TavroLocator locator, std::string target,
                                                   std::vector<std::string> keys);
// Refuses a text longer than kTavroSendTextMaxBytes ("文本过长：{} 字节，上限 {} 字节").
awaitable<TavroResult<Json>> tavro_send_text(TavroLocator locator, std::string pane,
                                             std::string text);
awaitable<TavroResult<Json>> tavro_tab_focus(TavroLocator locator, std::string tab);
awaitable<TavroResult<Json>> tavro_workspace_focus(TavroLocator locator, std::string workspace);
// `direction` is exactly "up", "down", "left" or "right" ("bad direction: {}").
awaitable<TavroResult<Json>> tavro_pane_focus(TavroLocator locator, std::string direction);
// `mode` is exactly "on", "off" or "toggle" ("bad zoom mode: {}"); `--pane` only for a
// non-empty pane.
awaitable<TavroResult<Json>> tavro_pane_zoom(TavroLocator locator, std::optional<std::string> pane,
                                             std::string mode);

}  // namespace vesk
