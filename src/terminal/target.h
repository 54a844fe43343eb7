// What a phone's terminal target names: a tavro pane ("pane:<id>"), a terminal of the tavro
// core daemon ("core:<id>"), or a program in a pseudo terminal (the tavro client on a named
// or the default session, or the local shell). Shared by the WebSocket terminal socket and
// the relay's terminal streams.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tavro/locator.h"

namespace vesk {

inline constexpr std::string_view kPaneTargetPrefix = "pane:";
inline constexpr std::size_t kPaneIdMaxChars = 64;
inline constexpr std::size_t kSessionNameMaxChars = 48;     // of a tavro session to attach
inline constexpr std::string_view kCoreHistoryLines = "500";  // scrollback the core replays

// The pane id of "pane:<id>": ASCII letters, digits, "-", ".", ":" and "_" after the prefix
// (every other character skipped), at most kPaneIdMaxChars of them. None without the exact
// prefix, with nothing kept, or when the id would begin with "-" (it would read as an option).
std::optional<std::string> parse_pane_target(std::string_view target);

// The argument list as the operating system takes it; on this platform the texts' bytes.
std::vector<std::string> os_string_args(const std::vector<std::string>& args);

// One core terminal id: a scoped name (is_scoped_name, tavro/phoneid.h): one part, or two
// joined by one "/"; each part an ASCII letter or digit, then up to 79 ASCII letters, digits,
// "_", "." or "-".
bool core_terminal_id_valid(std::string_view id);

// [core program, "attach", id, "--history", "500"]. Fails with "tavro-core is not installed on
// this host" when the core daemon is not found (find_program), then with "bad terminal" for an
// id that core_terminal_id_valid refuses. Blocking (it looks at files).
Result<std::vector<std::string>> require_tavro_core(std::string_view id);

// The tavro session a target names: its Unicode letters and numbers, "-", "_" and ".", in
// order, at most kSessionNameMaxChars of them; everything else dropped.
std::string clean_session_name(std::string_view session);

// The program for a target that is neither a pane nor a core terminal. With tavro located:
// [tavro] for "" and "default", the shell for "shell", else [tavro, "session", "attach",
// name], or [tavro] when the cleaned name is empty or begins with "-". Without tavro, the
// shell. The shell is [default_shell()]. Never fails.
std::vector<std::string> resolve_terminal_target(const TavroLocator& tavro, std::string_view session);
// The same rule on plain data.
std::vector<std::string> resolve_terminal_target_with(const std::optional<std::string>& tavro,
                                                      std::string_view session,
                                                      const std::string& shell);

}  // namespace vesk
