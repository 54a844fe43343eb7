// How many of a Claude session's team members are still working, read from the transcripts
// that Claude keeps per subagent in a "subagents" folder beside the session's transcript.
// Bounded in time and bytes; a transcript that cannot be read counts as working, so a busy
// team is never taken for an idle one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/subagenttail.h"
#include "platform/fs.h"

namespace vesk {

inline constexpr auto kSubagentScanBudget = std::chrono::milliseconds(400);
// The hook waits this long for the scan's answer, from the start of its thread.
inline constexpr auto kSubagentCountWait = std::chrono::milliseconds(450);
inline constexpr std::size_t kSubagentFolderMaxEntries = 8'192;
inline constexpr std::size_t kSubagentTranscriptsExamined = 1'024;
inline constexpr std::size_t kSubagentMetaMaxBytes = 65'536;
inline constexpr std::size_t kSubagentTailFirstWindow = 16'384;       // bytes, times 4 each try
inline constexpr std::size_t kSubagentTailMaxWindow = 1'048'576;
inline constexpr std::int64_t kSubagentRecentSeconds = 86'400;        // older: not working


// The number of team members still working in `folder` (those found working plus those of
// `expected` not found at all); none when the folder holds no team-member transcript, cannot
// be listed, holds more than kSubagentFolderMaxEntries entries, or the scan passes
// kSubagentScanBudget. Blocking.
std::optional<std::uint64_t> scan_running_subagents(const Path& folder, std::uint64_t expected);

// For a transcript "<dir>/<name>.jsonl": the scan of "<dir>/<name>/subagents" on a thread of
// its own, waited for kSubagentCountWait; none for another extension or a late answer. The
// thread is not waited for beyond that.
std::optional<std::uint64_t> count_running_subagents(std::string_view transcript,
                                                     std::uint64_t teammates);

}  // namespace vesk
