// tavro's socket file (where it lives, when it was last re-created) and the long-lived task
// that follows tavro's event stream, so the agent-status watcher and the long-poll waiters
// react to pane changes at once instead of on their next poll.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "async/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/fs.h"
#include "tavro/eventlines.h"

namespace vesk {

// ---- The socket file ----

// A last-write time in nanoseconds since 1970-01-01 UTC; 0 when it cannot be had.
using SocketTime = unsigned __int128;

// File times count 100-nanosecond ticks since 1601-01-01 UTC.
inline constexpr std::uint64_t kFileTimeTicksPerSecond = 10'000'000;
inline constexpr std::uint64_t kFileTimeUnixEpochTicks = 116'444'736'000'000'000;  // 1601 to 1970

// $XDG_CONFIG_HOME (set and not empty), else $APPDATA (set, even empty: a relative path), else
// <home>/AppData/Roaming; then tavro/tavro.sock below it. Read afresh at every call.
Path tavro_socket_path();
// The same rule on plain values (none: unset).
Path tavro_socket_path_from(const std::optional<std::string>& xdg_config_home,
                            const std::optional<std::string>& appdata, const Path& home);

// The socket file's last-write time (links followed), or 0 when it cannot be read. Callers
// only compare two readings: a different one means tavro re-created its socket meanwhile.
SocketTime tavro_socket_mtime();

// Pure: a Unix time as a file time; none before 1601 or past what 64-bit ticks hold.
std::optional<std::uint64_t> file_time_ticks(std::int64_t unix_seconds, std::uint32_t nanoseconds);
// Pure: a file time as nanoseconds since 1970 (always a multiple of 100); 0 before 1970.
SocketTime unix_nanos_from_file_time(std::uint64_t ticks);

// ---- The event stream ----

inline constexpr std::size_t kEventLineLimit = 4'194'304;                  // bytes, line feed counted
inline constexpr auto kEventReplyTimeout = std::chrono::seconds(10);
inline constexpr auto kEventSubscriptionLifetime = std::chrono::seconds(120);  // after confirmation
inline constexpr auto kEventPaneChangePause = std::chrono::milliseconds(500);
inline constexpr double kEventBackoffFirstSeconds = 1.0;
inline constexpr double kEventBackoffMaxSeconds = 30.0;
// Bounds of our own on connecting (while the socket's queue is full) and on writing the request.
inline constexpr auto kEventConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kEventRequestWriteTimeout = std::chrono::seconds(10);

// Shared by the agent-status watcher, which builds it, and the event task.
struct TavroEventsState {
    Path socket_path;
    // Runs tavro's `api snapshot` and yields its reply.
    std::function<awaitable<Result<Json>>()> fetch_snapshot;
    // Wakes the watcher (notify-one). Empty: the watcher wake-up installed in async/changes.h.
    std::function<void()> wake_watcher;
    // Writes one whole line to the log.
    std::function<void(const std::string&)> log_line;
    // True from a confirmed subscription until the next failed one.
    std::atomic<bool> events_available{false};
    // True once the current outage has been logged.
    std::atomic<bool> outage_logged{false};
};

// Runs subscriptions for ever: a normal end is followed by a new subscription at once, a
// failure is logged once per outage and retried after 1, 2, 4, ... 30 s. Ends only when
// aborted. Every wait goes through `clock`, which must outlive the task.
awaitable<void> agent_events_task(std::shared_ptr<TavroEventsState> state,
                                  const Clock& clock = real_clock());

// One subscription, from the snapshot to its end: success when it ended normally (a new one is
// due at once), else the error that ended it.
awaitable<Result<void>> subscribe_tavro_events(std::shared_ptr<TavroEventsState> state,
                                               const Clock& clock = real_clock());

}  // namespace vesk
