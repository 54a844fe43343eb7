// The stop gate: judges, from the stop snapshots and from what it remembers of a pane, whether
// a Claude agent that turned idle really finished (notify now), failed with an API error
// (notify now), still has work in flight (held, perhaps released later by the late-final
// window), stopped without a Stop hook, or gave no task list. The watcher and the API each
// keep their own gate states; the two tables of busy sightings and released stops are shared
// by the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "agents/snapshotstore.h"
#include "agents/stoplookup.h"
#include "platform/fs.h"

namespace vesk {

// The watcher waits for running Stop hooks at most this long, checking every step.
inline constexpr auto kHookWaitLimit = std::chrono::milliseconds(3'500);
inline constexpr auto kHookWaitStep = std::chrono::milliseconds(150);
// Stop ids one gate state remembers as decided.
inline constexpr std::size_t kSeenStopIds = 64;
// The shared tables keep at most this many entries, none older than a day.
inline constexpr std::size_t kGateTableEntries = 4'096;
inline constexpr Micros kGateTableMaxAge = Micros{86'400} * 1'000'000;

struct StopGateInput {
    std::optional<std::int64_t> state_change_seq;
    std::optional<std::int64_t> revision;
    std::string pane_id;
    std::string agent;
    std::string agent_session;
    std::string terminal_id;
    std::string agent_status;
    Micros now = 0;
    bool hook_ok = false;
    bool from_watcher = false;
    // The API's pass: the markers it listed once for all its panes. None: the folder is
    // listed at each question (the watcher, whose waits must see hooks end).
    InflightView* inflight = nullptr;
};

struct StopGateState {
    std::optional<std::int64_t> last_seq;
    std::optional<std::int64_t> last_rev;
    std::optional<std::int64_t> baseline_seq;
    std::optional<std::int64_t> baseline_rev;
    std::optional<std::int64_t> idle_seq;
    std::optional<std::int64_t> prev_idle_seq;
    std::optional<std::int64_t> wait_seq;
    std::optional<StopRecord> stop;
    std::deque<std::string> seen_stop_ids;
    Micros created_at = 0;
    Micros baseline_time = 0;
    Micros last_seen_at = 0;
    Micros accepted_at = 0;
    Micros last_idle_at = 0;
    Micros wait_time = 0;
    Micros held_since = 0;  // 0: nothing held
    Micros last_busy_at = 0;
    Micros window = 0;      // 0: no idle fallback
    Micros last_call_at = 0;
    std::string prev_status;
    std::optional<std::string> current_stop_id;
    std::optional<std::string> last_stop_id;
    std::optional<std::string> wait_stop_id;
    bool seen = false;
    bool was_idle = false;
    bool stop_taken = false;
    bool adopted = false;
    bool waiting_for_hook = false;
    bool api_gate = false;
    bool released = false;
    bool flipped = false;
};

StopGateState new_stop_gate_state(Micros time, Micros window, bool api_gate);

enum class CancelReason { NewTurn, LookedAt, SessionChanged };
// "the agent started another turn", "the pane was looked at", "another session took over the pane".
std::string_view cancel_reason_text(CancelReason reason);

struct StopDecision {
    enum class Kind { Final, Held, NoStopHook, TasksNotReported, StillIdle, ApiError };
    Kind kind = Kind::Final;
    bool notify_later = false;  // Held only
    bool operator==(const StopDecision&) const = default;
};

struct StopGateOutcome {
    std::optional<StopRecord> record;
    bool first_call = false;
    bool is_claude = false;
    bool notify = false;
    bool late = false;
    std::optional<CancelReason> cancelled;
    std::optional<StopDecision> decision;
};

// folder, NUL, then "terminal:" + the terminal id, or "pane:" + pane_snapshot_name(pane).
std::string stop_gate_key(const Path& folder, std::string_view pane_id, std::string_view terminal_id);
// Notes that the pane of `key` was busy at `time` (the later of two sightings stays).
void mark_pane_busy(const std::string& key, Micros time);
// The latest busy sighting of the pane of `key`, if the table holds one.
std::optional<Micros> pane_busy_time(const std::string& key);
// Whether the idle fallback of any gate state released this stop.
bool released_stop_known(const std::string& stop_id);

// One observation of a pane. The caller holds `state` alone for the call. The watcher's call
// (input.from_watcher) may sleep up to kHookWaitLimit while a Stop hook runs.
StopGateOutcome stop_gate_decide(StopGateState& state, const Path& folder, const StopGateInput& input);

// For the API: a stop of this idle pane that the watcher's fallback has released.
std::optional<StopRecord> late_release_check(StopGateState& state, const Path& folder,
                                             const StopGateInput& input);

}  // namespace vesk
