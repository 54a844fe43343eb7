// Reading one window of a coding agent's session log into a page of transcript entries (see
// window.h for the page and its windows): the phone's first look at a log, its polls for what
// was appended, and its paging back to older entries. Nothing is kept between reads: the
// phone carries the offset and the cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "async/async.h"
#include "base/json.h"
#include "base/valueor.h"
#include "transcripts/entries.h"

namespace vesk {

// Blocking: the page of the log at `path` for the phone's `offset` (0: none) and paging
// cursor `before` (the "id" of the oldest entry it holds; none when absent or empty), the
// lines parsed by `parser`. A failure of the file system is its Python OSError text:
// "[Errno 2] No such file or directory (os error 2): '/path'". The log is opened without
// waiting (a pipe named like a log is no trap) and never locked against its writer.
ValueOr<Json, std::string> read_transcript_task(std::string path, std::uint64_t offset,
                                                std::optional<std::string> before,
                                                TranscriptParser parser);

// The same on the runtime's blocking pool, without holding the calling task's thread.
awaitable<ValueOr<Json, std::string>> read_transcript(std::string path, std::uint64_t offset,
                                                      std::optional<std::string> before,
                                                      TranscriptParser parser);

}  // namespace vesk
