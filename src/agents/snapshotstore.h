// The stop snapshot folder that the Stop hook (`vesk stop-snapshot`) writes and the gateway
// reads: where it is, the names of its files, the older generations of a record, the atomic
// write, the in-flight marker, pruning, and the late-final window. The two sides share
// nothing but this folder, so every name and rule lives here once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/stoprecord.h"
#include "base/result.h"
#include "platform/fs.h"

namespace vesk {


inline constexpr const char* kStopSnapshotDirEnv = "VESK_STOP_SNAPSHOT_DIR";
inline constexpr const char* kTavroSocketEnv = "VESK_TAVRO_SOCKET";
inline constexpr const char* kTavroSocketPathEnv = "TAVRO_SOCKET_PATH";
inline constexpr const char* kLateFinalMinutesEnv = "VESK_CLAUDE_LATE_FINAL_MIN";

inline constexpr std::string_view kSnapshotTempPrefix = ".stop-";
inline constexpr std::string_view kSnapshotTempSuffix = ".tmp";
inline constexpr std::string_view kInflightMarkerPrefix = ".inflight-";
// Generations 0 (the file itself) to 3 are kept.
inline constexpr int kSnapshotOldestGeneration = 3;
// Pruning keeps at most this many snapshot files, none older than the age limit, and scans
// one folder again only after the interval.
inline constexpr std::size_t kSnapshotFilesKept = 4'096;
inline constexpr std::int64_t kSnapshotMaxAgeMs = 604'800'000;        // 7 days
inline constexpr std::int64_t kSnapshotPruneIntervalMs = 3'600'000;   // a scan within it is skipped
inline constexpr Micros kDefaultLateFinalWindow = 1'800'000'000;       // 30 minutes

// 16 lower-case hex digits of the first 8 bytes of SHA-256 over `text`.
std::string short_digest_hex(std::string_view text);
// The digest name of a socket path: its canonical form (links followed), else that of the
// nearest existing parent with the remaining names appended, else the path as given.
std::string socket_digest_name(const Path& path);

// VESK_STOP_SNAPSHOT_DIR when set and not empty, else <home>/.local/state/vesk/stop-snapshots.
Path default_stop_snapshot_base();
// The gateway's folder: VESK_STOP_SNAPSHOT_DIR as given, else the base joined with the digest
// of tavro's default socket path.
Path stop_snapshot_dir();
// The hook's folder: as the gateway's, but digesting TAVRO_SOCKET_PATH, else
// VESK_TAVRO_SOCKET, else tavro's default socket path.
Path hook_stop_snapshot_dir();

// "s-" + short_digest_hex(session) + ".json".
std::string session_snapshot_name(std::string_view session);
// Pure: the pane id with every character other than ASCII letters, digits, ".", "_" and "-"
// replaced by one "_" (an invalid UTF-8 sequence counts as one character).
std::string pane_snapshot_key(std::string_view pane);
// Pure: "p-" + pane_snapshot_key(pane) + ".json".
std::string pane_snapshot_name(std::string_view pane);
// Pure: generation 0 is the path, 1 appends ".prev", 2 and up ".prev<i>".
Path snapshot_generation_path(const Path& path, int generation);

// Shifts generations 2 to 3, 1 to 2 and 0 to 1 of folder/name, each copy only from a plain
// file, each written beside its target and renamed over it, so a kill never leaves a
// half-written generation. Nothing when folder/name is missing, a directory or a link.
void rotate_snapshot_generations(const Path& folder, const std::string& name);
// Writes `bytes` to a new private ".stop-XXXXXXXX.tmp" in the folder and renames it over
// folder/name. On failure no temporary file is left.
Result<void> write_stop_snapshot(const Path& folder, const std::string& name,
                                 std::string_view bytes);

// hook_stop_snapshot_dir() / ".inflight-<pid>".
Path inflight_marker_path();

// Deletes leftovers (temporary files, markers) and snapshot files older than 7 days, and the
// oldest snapshot files past 4,096; at most one scan per folder and hour in this process.
void prune_stop_snapshots(const Path& folder);
// The same at a given time, for tests; `now_ms` is milliseconds since 1970.
void prune_stop_snapshots_at(const Path& folder, std::int64_t now_ms);

// Pure: the window for a VESK_CLAUDE_LATE_FINAL_MIN value (none: unset); 30 minutes for
// anything but an optional "+" and decimal digits (white space trimmed) up to 2^64 - 1.
Micros late_final_window_from(const std::optional<std::string>& value);
// The process's window, read once.
Micros late_final_window();

// The decimal text of an unsigned 128-bit count (a socket time, a time in microseconds).
std::string u128_decimal(unsigned __int128 value);

// Wall-clock readings as the store writes them (0 before 1970).
Micros unix_micros_now();
std::int64_t unix_millis_now();

}  // namespace vesk
