// The rules that keep version-control internals, credential folders, key and secret files and
// Windows device names away from the phone: pure tests on the segments of a path text, each
// refusal a Chinese text that names the offending segment. The one content test (a "*.key"
// file may be an Apple Keynote document) is the caller's, through a callback; files/sensitive.h
// gives the rules with that test on the disk.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// A refusal's text, or nothing when the path passes.
using Refusal = std::optional<std::string>;

inline constexpr std::string_view kInvalidPathText = "路径无效";
inline constexpr std::string_view kKeynotePattern = "*.key";

// A segment without its trailing "." and " " characters, lower-cased (full Unicode).
std::string fold_segment(std::string_view segment);

// The colon rule (only a drive "C:" as segment 0 may hold one) and the device-name rule (CON,
// PRN, AUX, NUL, COM1..COM9, LPT1..LPT9, CONIN$, CONOUT$ as the stem, any case).
Refusal check_windows_component(std::string_view segment, bool first);

// The secret-file patterns the name (trailing "." and " " removed, lower-cased) matches, in
// table order; none for the exempt ".env.sample", ".env.template" and ".env.example".
std::vector<std::string_view> is_secret_file_name(std::string_view name);

// "*" any run of characters, "?" one character, every other character itself; on code points.
bool glob_match(std::u32string_view name, std::u32string_view pattern);

// The whole rule: each segment from the left (device names and colons, then the credential
// folders and the .config pairs), then the file-name patterns of the last segment. A name
// whose one matching pattern is "*.key" passes when `is_keynote` says it is a Keynote
// document; it is asked only then.
Refusal sensitive_path_refusal(std::string_view path, const std::function<bool()>& is_keynote);

// The refusal of a secret file name, naming it.
std::string secret_file_refusal(std::string_view name);

}  // namespace vesk
