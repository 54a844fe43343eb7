// The lines of tavro's event stream, one at a time: the subscribe request, its reply, and each
// event line after it, with Python's truthiness; and the text of a failed subscription. Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace vesk {

inline constexpr std::string_view kPaneStatusEvent = "pane.agent_status_changed";
// Characters of an error text in the unavailable line; longer ones are cut and end in "...".
inline constexpr std::size_t kEventErrorTextMaxChars = 159;

// The next pane id of `panes` (a list) from `index` on, which it advances past the pane taken:
// a string `pane_id` as it is, another truthy one as its compact JSON text; panes without a
// truthy `pane_id` are skipped. None at the end.
std::optional<std::string> next_pane_id(const Json& panes, std::size_t& index);
// The pane ids a snapshot reply lists (`result.snapshot.panes`, or `snapshot.panes` when the
// reply has no object `result`), in order, duplicates kept.
std::vector<std::string> snapshot_pane_ids(const Json& reply);
// value[key][sub] when value[key] is there and truthy and holds `sub`; else null.
const Json* truthy_subfield(const Json& value, std::string_view key, std::string_view sub);
// A truthy string as it is, another truthy value as its compact JSON text, else `fallback`.
std::string text_or_default(const Json* value, std::string_view fallback);
// The subscribe request for these panes, as one line with its line feed.
std::string events_subscribe_line(const std::vector<std::string>& pane_ids);
// The text of a failed subscription in the unavailable line: "[Errno N] <system message>" for
// an OS error, else the outermost message; cut to kEventErrorTextMaxChars characters.
std::string event_error_text(const Error& error);


// The reply to the subscribe request: ok when its `result.type` is "subscription_started";
// else the JSON error of a line that is not JSON, or the reply's `error.message`
// (text_or_default, "subscription refused").
Result<void> read_subscription_reply(std::string_view line);

// What one line of the stream asks for: nothing (not JSON, or an event nobody follows); the
// end of the subscription with its error ("unexpected event stream message" for a value that
// is no object, the `error.message` of an error line, else "event stream error"); a change of
// agent status; or a change of the pane list, after which the subscription is renewed.
struct EventLine {
    enum class Kind { Ignore, End, Changed, PaneListChanged };
    Kind kind = Kind::Ignore;
    std::string error;  // End only
};
EventLine read_event_line(std::string_view line);

}  // namespace vesk
