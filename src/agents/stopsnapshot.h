// `vesk stop-snapshot`: run by a coding agent's Stop hook inside a tavro pane, it records the
// stop in the stop snapshot folder for the gateway's stop gate. Silent and bounded: every
// step is waited for only within its budget, and the whole command within 3.5 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "async/async.h"
#include "agents/stoprecord.h"
#include "base/result.h"

namespace vesk {

inline constexpr auto kStopSnapshotBudget = std::chrono::milliseconds(3'500);
inline constexpr auto kInflightMarkerWait = std::chrono::milliseconds(250);
inline constexpr auto kHookInputWait = std::chrono::milliseconds(750);
// Hook input of more bytes than this is refused; one byte more is read to tell.
inline constexpr std::size_t kHookInputMaxBytes = 1'048'576;

enum class StopRecordOutcome { NothingToDo, Written };

// Builds the record of one stop and writes it (the session file first, then the pane file)
// after rotating their older generations. Blocking.
Result<StopRecordOutcome> record_stop_snapshot(const StopHookTask& task);

// The steps of the command, each blocking and each failing silently.
void write_inflight_marker();
std::string read_hook_input();
void remove_inflight_marker();

// The whole command; always 0. Steps that outlive their budget are left running.
awaitable<int> run_stop_snapshot(std::string agent);

// Ends the process at once with status 0 after killing any tavro child still running: the
// command's last step, so a blocked read of standard input cannot hold the exit up.
[[noreturn]] void end_stop_snapshot_process();

}  // namespace vesk
