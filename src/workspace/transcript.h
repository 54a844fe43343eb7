// The conversation of the coding agent in a pane, read from its session log and sent
// compressed (/api/tui/transcript on both roads): the newest entries, what was appended since
// the phone's offset (optionally waiting for a complete new line), or the entries before one
// it holds. The phone carries the position: the offset and the file id ("file", the
// text_hash_hex of the log path). Only async code includes this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "async/async.h"
#include "async/clock.h"
#include "base/json.h"
#include "base/valueor.h"
#include "tavro/locator.h"
#include "tavro/run.h"

namespace vesk {

inline constexpr std::size_t kTranscriptBeforeMaxChars = 200;
inline constexpr std::size_t kTranscriptBudgetChars = 72 * 1024;  // of "z"
// The compression itself cuts nothing; the page is fitted by dropping its oldest entries.
inline constexpr std::size_t kTranscriptCompressBudget = std::size_t{1} << 30;
inline constexpr auto kLogChangePoll = std::chrono::milliseconds(500);
inline constexpr auto kLogRecheckPath = std::chrono::seconds(2);
inline constexpr std::size_t kLogChangeChunkBytes = 65536;

inline constexpr const char* kNoTranscriptText = "找不到这个窗格的会话记录";

// The log of a pane's agent, with the agent kind that found it ("" when nothing did).
struct PaneLog {
    std::optional<std::string> path;
    std::string agent;
};

// From the snapshot: the pane's tavro-linked session ("agent_session" of kind "id") and
// find_session_file; failing that, the log its agent's processes hold open. A failed snapshot
// is its message.
awaitable<TavroResult<PaneLog>> pane_session_file(TavroLocator locator, std::string pane);

// Blocking: whether the log at `path` is now shorter than `offset`, or holds a line feed after
// it. Only a regular file is read (opened without waiting); any failure is false.
bool log_changed_since(const std::string& path, std::uint64_t offset);

struct LogChanged {};
struct LogDeadline {};
using LogWaitOutcome = std::variant<LogChanged, LogDeadline, PaneLog>;  // PaneLog: a new log

// Tests the log at once, then every kLogChangePoll until `deadline`; re-resolves the pane's
// log at most every kLogRecheckPath and ends with the new one (and its agent kind) when it
// differs.
awaitable<LogWaitOutcome> wait_for_log_change(std::string path, std::uint64_t offset, SteadyTime deadline,
                                              TavroLocator locator, std::string pane,
                                              const Clock& clock = real_clock());

// The answer {"z", "size", "offset", "older", "file"[, "reset": true][, "waited": false]} or a
// failure text: "bad pane: {repr}", "bad before", the snapshot's message, kNoTranscriptText
// (no log, or an agent other than claude and codex), or the read's text. The wait holds a
// long-poll slot of `key`; with none free the answer comes at once with "waited": false.
awaitable<ValueOr<Json, std::string>> tui_transcript(TavroLocator locator, Json pane, Json offset, Json before,
                                                     Json file, std::optional<std::chrono::nanoseconds> wait,
                                                     std::string key);

// The page's entries as JSON text, its oldest entries dropped a quarter at a time (at least
// one) while "z" is over kTranscriptBudgetChars and two or more are left. Sets `older` when
// any was dropped.
Json fit_transcript_entries(Json entries, bool& older);

}  // namespace vesk
