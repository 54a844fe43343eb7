// tavro's snapshot as the phone's view: spaces with their sorted tabs, each tab with its split
// layout (or the flat row of its panes when the layout cannot be trusted), one terminal record
// per pane, and the focused ids. Pure: the caller says which panes have a known session log.
//
// A view has one of three forms, keys in this order:
//   unavailable  {"available": false, "app": false, "spaces": [], "terminals": {}, "errors": []}
//   failed       {"available": true, "app": true, "spaces": [], "terminals": {}, "errors": [text]}
//   full         {"available": true, "app": true, "spaces", "terminals", "focused", "errors": []}
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vesk {

// The failed form keeps this many characters of the failure, nothing appended.
inline constexpr std::size_t kPhoneViewErrorMaxChars = 300;

// "idle", "done", "working" or "blocked" when py_str_or_empty of the value is exactly one of
// them, else "".
std::string agent_status_text(const Json& value);

Json phone_view_unavailable();
Json phone_view_failed(std::string_view message);

// Whether a session log is known for a pane object of the snapshot.
using PaneTranscriptKnown = std::function<bool(const Json& pane)>;

// The full form of `snapshot` (the object under the reply's "snapshot").
Json phone_view_from_snapshot(const Json& snapshot, const PaneTranscriptKnown& transcript_known);

}  // namespace vesk
