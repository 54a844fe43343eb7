// Where a new agent's terminal comes from: the arguments of the one tavro call that makes its
// workspace, tab or split, the snapshot lookups the launch uses, and the search for what a
// create call made when it did not say (it timed out, or named no pane): one candidate found
// is closed, so a failed launch leaves no stray terminal. Only async code includes this header.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "base/json.h"
#include "tavro/locator.h"
#include "workspace/launchrequest.h"

namespace vesk {

// After a create call ran out of time: how long a slow creation gets before the layouts are
// compared.
inline constexpr auto kCreateSettle = std::chrono::seconds(2);

// The create call's arguments; the labels go as one "--label=<text>" argument each, so a
// label beginning with "-" stays a label.
std::vector<std::string> new_pane_args(const AgentLaunchRequest& request, std::string_view default_label);
// The last non-empty "/" piece of the request's cwd; `fallback` without one.
std::string cwd_label(const AgentLaunchRequest& request, std::string_view fallback);

// The first pane object whose pane_id is the text `pane`.
std::optional<Json> find_pane_in_snapshot(const Json& snapshot, std::string_view pane);
// py_str_or_empty of foreground_cwd when truthy, else of cwd; none without a pane.
std::optional<std::string> pane_cwd_text(const std::optional<Json>& pane);
// The workspace_id as text (py_repr when it is not one); none without an object.
std::optional<std::string> workspace_id_text(const std::optional<Json>& object);
// The value's text when it is a layout id, else "".
std::string layout_id_or_empty(const Json& value);

// The failure text of a launch whose create call timed out (`timed_out`) or named no pane:
// which new terminal, if exactly one, was found and closed. `hint` is the create call's
// reduced reply ({} after a time-out). Never fails.
awaitable<std::string> find_new_pane(TavroLocator locator, std::string default_label, std::optional<Json> before,
                                     AgentLaunchRequest request, Json hint, bool timed_out);

}  // namespace vesk
