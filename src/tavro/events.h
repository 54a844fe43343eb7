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
// Characters of an error text in the unavailable line; longer ones are cut and end in "...".
inline constexpr std::size_t kEventErrorTextMaxChars = 159;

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

// Pure helpers of the event stream, with Python's truthiness.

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

}  // namespace vesk
