// The commands, prompts, workflows and skills an agent offers, found in its folders: which
// markdown files count, what each is named, its one-line description and argument hint, and
// the answer that carries the list within the size of one relay control message. The scan only
// reads, never leaves its folder (a user folder: the home directory) and is bounded by the
// limits below. Blocking: run it on the blocking pool.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "files/agentkind.h"

namespace vesk {

inline constexpr std::size_t kScanExaminedLimit = 5'000;      // directory entries per scan
inline constexpr std::size_t kScanEntryLimit = 300;           // command entries per scan
inline constexpr std::size_t kListingReadLimit = 2'000;       // entries read per folder
inline constexpr std::size_t kListingKeptNames = 500;         // names kept per folder, sorted
inline constexpr std::size_t kCommandFileReadLimit = 16'384;  // bytes read per file
inline constexpr std::size_t kNestedMaxDepth = 2;             // folder names above a sub-folder entered
inline constexpr std::size_t kCommandNameMaxChars = 64;
inline constexpr std::size_t kDescriptionMaxChars = 300;
inline constexpr std::size_t kArgumentHintMaxChars = 120;
inline constexpr std::size_t kCommandsAnswerBound = 81'920;   // bytes of the control message
inline constexpr std::size_t kShrunkDescriptionMaxChars = 60;

// The entries {"name", "description", "argumentHint", "source"} of `kind` (not Unknown), the
// project roots' when `project` is set, sorted by name bytes, at most kScanEntryLimit. Never
// fails: a problem skips an entry or a root.
std::vector<Json> scan_agent_commands_task(AgentKind kind, const std::optional<std::string>& project);

// {"agent": name, "commands": entries} and "truncated": true when the commands measured more
// than kCommandsAnswerBound as a control message; the list is then shrunk until it fits:
// descriptions cut, then user entries (then any) dropped from the end.
Json command_entries_json(AgentKind kind, std::vector<Json> entries);

// The length of control_message_bytes({"commands": commands}) for an array of entries; the
// array is lent to the measuring object and given back unchanged.
std::size_t commands_payload_size(Json& commands);

// 1 to 64 characters, not starting with "-" or ".", each a letter or digit of any script or
// one of "-_.".
bool valid_command_name(std::string_view text);

// Controls as spaces, white space runs as one space, trimmed; more than `limit` characters
// are cut to `limit` and "…" appended.
std::string one_line_text(std::string_view text, std::size_t limit);

// `path` is `base` or lies below it, byte for byte.
bool is_within_dir(std::string_view path, std::string_view base);

// The file's text, at most kCommandFileReadLimit bytes, cut before the first invalid or
// cut-off UTF-8 sequence; none for anything but a regular file (opened without following a
// link and without waiting, so a pipe or device never holds the scan) and on a read error.
std::optional<std::string> read_command_file(std::string_view path);

}  // namespace vesk
