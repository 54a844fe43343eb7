// The Windows search for a program on PATH, on plain data: ";"-separated PATH entries with
// double-quoted stretches, empty entries standing for the working directory, the PATHEXT
// extensions tried after the bare name. Pure; the program start of Windows and `which` use it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

// The extensions tried when PATHEXT is unset.
inline constexpr std::string_view kDefaultPathExt = ".EXE;.CMD;.BAT;.COM";

// Answers whether a joined candidate path names a regular file (links followed).
using IsRegularFile = std::function<bool(const std::string&)>;

// The names to try: the name itself, then the name with each extension of `exts` (split at
// ";"), unless it already has a "." somewhere. Extensions are used exactly as written; an
// empty one gives the name again.
std::vector<std::string> program_candidates(std::string_view name, std::optional<std::string_view> exts);

// PATH as Windows splits it: ";" between entries, double quotes dropped, and ";" inside a
// quoted stretch kept. An empty entry is still an entry.
std::vector<std::string> split_windows_search_path(std::string_view text);

// An entry and a candidate joined as Windows paths: a "\" between them unless the entry is
// empty or ends with "\" or "/"; a candidate with a drive or share of its own replaces the
// entry, one that starts at a root keeps only the entry's drive.
std::string windows_search_join(std::string_view entry, std::string_view candidate);

// The first candidate of the first entry that names a regular file; none when PATH is unset
// or nothing matches. PATHEXT unset means kDefaultPathExt.
std::optional<std::string> search_windows_path(std::string_view name, std::optional<std::string_view> path,
                                               std::optional<std::string_view> pathext,
                                               const IsRegularFile& is_file);

}  // namespace vesk::platform
