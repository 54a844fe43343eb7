// The parser of Claude Code session logs (<project>/<session id>.jsonl, one JSON record per
// line): user and assistant texts become message entries ("<uuid>/<block position>"), tool
// calls tool entries ("t/<call id>"), and each tool result is attached to its call.
// Records marked "isSidechain" or "isMeta" and user texts that start with one of the client's
// own markers ("<command-", "Caveat: The messages below", ...) are left out. Pure.
#pragma once

#include <vector>

#include "base/json.h"
#include "transcripts/entries.h"

namespace vesk {

// A TranscriptParser.
std::vector<Json> parse_claude_transcript(const TranscriptLines& lines);

// The texts of the "text" blocks of a content list, in order: a missing "text" as "", a text
// as it is, any other value in its repr form. Other elements add nothing.
std::vector<std::string> content_block_texts(const Json& blocks);

}  // namespace vesk
