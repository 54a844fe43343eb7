// The parser of Codex rollout logs (<year>/<month>/<day>/rollout-...-<session id>.jsonl, one
// JSON record per line). Only "response_item" records count: user and assistant messages
// become one message entry each ("m/<message id>", the text blocks joined), tool calls tool
// entries ("t/<call id>", the arguments decoded from their JSON text), and each tool output is
// attached to its call. User messages that are the client's instructions or context
// ("<environment_context>", "# AGENTS.md instructions", ...) are left out. Pure.
#pragma once

#include <vector>

#include "base/json.h"
#include "transcripts/entries.h"

namespace vesk {

// A TranscriptParser.
std::vector<Json> parse_codex_transcript(const TranscriptLines& lines);

// A tool call's input as the detail reads it: a JSON text decoded (a text that is not JSON
// becomes {"command": text}), any other value as it is; then in an object a text "cmd"
// becomes "command", and a list "command" its items joined with blanks.
Json codex_tool_input(const Json& raw);

}  // namespace vesk
