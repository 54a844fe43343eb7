// `vesk uninstall-service`: removes the scheduled task of the gateway, of the relay bridge, or
// both. Each task is disabled, its running instances ended and waited for, then deleted, and
// left-over processes it did not stop are named. Sequential and blocking on the calling thread.
#pragma once

#include <chrono>
#include <vector>

#include "base/console.h"
#include "service/taskkind.h"

namespace vesk {

// How long the ended instances are given to go away.
inline constexpr auto kEndedInstanceWait = std::chrono::milliseconds(10'000);

// `--relay` (with or without `--all`): the relay bridge; `--all` alone: the gateway, then the
// relay bridge; neither: the gateway.
std::vector<ServiceTaskKind> uninstall_task_kinds(bool relay, bool all);

// Removes each task in order; 1 when any of them went wrong or left processes behind, else 0.
// Prints its own lines and never fails. Without the Task Scheduler no task exists: nothing is
// printed and the answer is 0.
int uninstall_service(const std::vector<ServiceTaskKind>& kinds, Console& console = std_console());

}  // namespace vesk
