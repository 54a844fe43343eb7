// The log line the agent watcher writes for each decision of the stop gate: what was
// decided, what is still in flight, and whether and when a notification follows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/snapshotstore.h"
#include "agents/stopgate.h"
#include "agents/stoplookup.h"

namespace vesk {

// "30 min" for a window of a minute or more (whole minutes), else "59999 ms".
std::string late_window_text(Micros window);
// The record's background work in words: "no background tasks", "1 agent, 1 bash, 1 teammate
// (0 working)", "API error (rate_limit)", ...; empty without a record.
std::string stop_detail_text(const std::optional<StopRecord>& record);
// "claude stop <pane>: ..." without a line end.
std::string describe_stop_decision(std::string_view pane_id, const StopDecision& decision,
                                   const std::optional<StopRecord>& record, Micros window);

}  // namespace vesk
