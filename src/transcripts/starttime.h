// Matching a codex process to its rollout log by place and time, for a process that neither
// holds its log open nor names its session: the first record of every log carries the
// working directory and the start of its session, and the log chosen is the one with the
// process's working directory that began from 5 s before to 120 s after the process did.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/clock.h"

namespace vesk {

// The list of first records is walked again once it is this old.
inline constexpr auto kCodexHeadsFresh = std::chrono::seconds(30);
// Of a log only its first line is read, up to this many bytes, in pieces of the second size.
inline constexpr std::size_t kHeadLineMaxBytes = 65536;
inline constexpr std::size_t kHeadReadPieceBytes = 8192;
// The window of a log's start around the process's start, in seconds, both ends included.
inline constexpr double kMatchEarliestSeconds = -5.0;
inline constexpr double kMatchLatestSeconds = 120.0;

struct CodexLogHead {
    std::string cwd;
    double started = 0;  // seconds since 1970, UTC; whole seconds
    std::string path;    // resolved
};

// The start time that `ps -o lstart= -p <pid>` prints (in the C locale), read as local time
// of the current time zone: seconds since 1970 UTC, 0 for a time before 1970. None when the
// text fails a check (see parse_lstart_fields) or the time cannot be converted.
std::optional<double> parse_lstart(std::string_view text);

// The head of one log: none unless it opens (without waiting) as a regular file whose first
// line is a JSON object with a "payload" object (a falsy one counts as {}) whose "timestamp"
// reads as a time stamp. Blocking.
std::optional<CodexLogHead> read_codex_log_head(std::string_view path);

// The heads of every rollout log under the codex root (<year>/<month>/<day>/rollout-*.jsonl),
// in walk order; walked at most once per kCodexHeadsFresh on `clock` (a process-wide cache,
// whose lock is never held during the walk). Blocking.
std::vector<CodexLogHead> codex_log_heads(const Clock& clock = real_clock());

// Of `heads`, the path of the one with the working directory `cwd` (byte for byte) whose start
// minus `start` lies in the match window: the smallest signed difference first, then the
// smaller path.
std::optional<std::string> pick_from_heads(const std::vector<CodexLogHead>& heads, double start,
                                           std::string_view cwd);

// pick_from_heads over codex_log_heads.
std::optional<std::string> pick_by_start_time(double start, std::string_view cwd,
                                              const Clock& clock = real_clock());

}  // namespace vesk
