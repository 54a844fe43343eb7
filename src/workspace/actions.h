// The phone's workspace actions (/api/tui/do on both roads): moving a split, opening and
// closing tabs, splitting, closing and swapping panes, and starting an agent. Each checks its
// arguments before tavro runs; every failure, bad input included, is one text. Only async
// code includes this header.
#pragma once

#include <string>

#include "async/async.h"
#include "base/json.h"
#include "base/valueor.h"
#include "tavro/locator.h"

namespace vesk {

inline constexpr double kSplitRatioMin = 0.05;
inline constexpr double kSplitRatioMax = 0.95;
// A rounded change of the ratio below this moves nothing.
inline constexpr double kSplitRatioMinChange = 0.005;

using ActionResult = ValueOr<Json, std::string>;

// "tavro is not installed on this host" without tavro, whatever the command; `args` that is
// no object counts as {}; a command other than the seven: "command not allowed: {repr}".
awaitable<ActionResult> tui_do(TavroLocator locator, Json command, Json args);

// `split.ratio`: the split node `id` of the tab's layout tree moved to `ratio` by resizing the
// pane against its first side, furthest along the split.
awaitable<ActionResult> tui_split_ratio(TavroLocator locator, Json id, Json ratio);

}  // namespace vesk
