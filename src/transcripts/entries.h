// Transcript entries, what the two log parsers share: the entry shapes, the parser contract,
// the attaching of a tool's result to its call, and the text helpers both parsers use.
// Pure functions; every call of a parser builds its own list and index.
//
// An entry is a JSON object of one of three shapes, keys in this order (a key not received
// yet is absent, never null):
//   message  {"id", "role": "user" | "assistant", "text"}
//   tool     {"id", "role": "tool", "tool", "detail"}, later "result" (and "error", claude)
//   result   {"id", "role": "result", "result", "error"}: a result that found no tool entry
// The phone pages back by the entries' ids, so the id forms belong to the paging contract.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace vesk {

// Characters (code points) kept of an entry's values; a longer value is cut there and "…"
// follows.
inline constexpr std::size_t kEntryTextLimit = 12000;   // "text" of a message
inline constexpr std::size_t kEntryResultLimit = 600;   // "result"
inline constexpr std::size_t kEntryDetailLimit = 200;   // "detail"

// The lines of one window of a session log, in file order, without their line breaks.
using TranscriptLines = std::vector<std::string_view>;
// A log parser: lines in, entries in log order out. Keeps nothing between calls, never fails;
// a line that does not parse or does not serve yields nothing.
using TranscriptParser = std::vector<Json> (*)(const TranscriptLines& lines);

// `text` whole when it has at most `limit` characters, else its first `limit` and "…".
std::string clip_text(std::string_view text, std::size_t limit);

// The first line of the first of "file_path", "command", "pattern", "url", "query", "path",
// "description", "prompt", "skill" that is a text not blank once stripped, clipped to
// kEntryDetailLimit; "" when `input` is no object or none serves.
std::string tool_input_summary(const Json& input);

// Python's str(value or fallback): the fallback for a falsy value, a text as it is, any
// other value in its repr form.
std::string py_str_or_default(const Json& value, std::string_view fallback);

Json message_entry(std::string id, std::string_view role, std::string text);
Json tool_entry(std::string id, std::string tool, std::string detail);

// Call ids (the empty text among them) to the position of their latest tool entry, for one
// parser call.
using ToolIndex = std::unordered_map<std::string, std::size_t>;

// Attaches a tool's result: the entry indexed under `call_id` gets "result" (and "error" when
// `error` is given, as claude logs give it), replacing what an earlier result set. Without
// such an entry a result entry is appended ("error": the flag, or false), unless the call id
// is empty: then the result is dropped.
void join_tool_result(std::vector<Json>& entries, const ToolIndex& index, const std::string& call_id,
                      std::string result, std::optional<bool> error);

// Whether `text` begins with one of `prefixes`, compared byte for byte.
bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes);

}  // namespace vesk
