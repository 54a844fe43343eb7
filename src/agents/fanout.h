// A group of blocked or finished panes turned into notifications: per device, the panes its
// preferences allow (at most four), sent by one task per device, all at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agents/statusround.h"
#include "agents/watchsource.h"
#include "async/async.h"
#include "state/hostcontext.h"

namespace vesk {

inline constexpr std::size_t kPushEventsPerDevice = 4;  // per group

// Pure: the part of a path after its last "/", trailing "/" removed first.
std::string cwd_last_segment(std::string_view cwd);

// Sends the group to every push-registered device of the context, one delivery at a time per
// context; ends when every device's task has ended.
awaitable<void> deliver_watch_group(std::shared_ptr<const HostContext> context, std::string kind,
                                    std::vector<std::string> panes, PaneSnapshot snapshot,
                                    WorkspaceLabels labels);

}  // namespace vesk
