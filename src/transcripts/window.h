// The window of a session log that one transcript read takes, its lines, and the page made of
// the entries parsed from them. Pure: transcript.h does the reading.
//
// A page is {"entries": [...], "offset": N, "older": bool}: "offset" is the byte position just
// after the last complete line read, from which the phone's next poll goes on; "older" says
// that entries before the first one given may exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "transcripts/entries.h"

namespace vesk {

inline constexpr std::uint64_t kTailWindowBytes = 4 * 1024 * 1024;     // a first look
inline constexpr std::uint64_t kCursorWindowBytes = 64 * 1024 * 1024;  // paging back
inline constexpr std::uint64_t kReadLimitBytes = kCursorWindowBytes;   // any one read
inline constexpr std::size_t kPageEntries = 300;                       // except polls
// The longest paging cursor (an entry id) a caller passes on, in characters.
inline constexpr std::size_t kCursorMaxChars = 200;

struct WindowPlan {
    std::uint64_t start = 0;
    bool poll = false;  // reads on from the phone's offset; otherwise a tail read
};
// Where a read starts: with a cursor the last kCursorWindowBytes; without one, from `offset`
// when it lies within the log (a poll), the last kTailWindowBytes for offset 0, and the whole
// log (up to the read limit) when the offset lies beyond its end (it shrank or was replaced).
WindowPlan plan_window(std::uint64_t size, std::uint64_t offset, bool has_cursor);

struct WindowCut {
    std::string_view consumed;  // whole lines, each ended by "\n"
    std::uint64_t start = 0;    // the log position of consumed's first byte
    bool older = false;         // the window began inside the log
};
// Of the bytes read from `plan.start`: a tail read above byte 0 drops everything up to its
// first "\n" (a record cut at the front, or a whole one: which is not known) and marks older
// entries; then only bytes up to the last "\n" are kept, so an unfinished last record is read
// again, whole, by the next poll.
WindowCut cut_window(std::string_view bytes, const WindowPlan& plan);

// The lines of consumed bytes as Python's bytes.splitlines() gives them: broken at "\n",
// "\r\n" and a lone "\r" only, so a record holding U+2028 or U+0085 inside a string stays
// whole. Views into `text`.
TranscriptLines log_lines(std::string_view text);

// The page: a poll gives every entry; with a cursor the up to kPageEntries entries before the
// first one whose "id" is that text (all entries when none is), otherwise the last
// kPageEntries. "older" is true when entries were left out before them, or `older_mark`.
Json transcript_page(std::vector<Json> entries, bool poll, std::optional<std::string_view> before,
                     bool older_mark, std::uint64_t offset);

}  // namespace vesk
