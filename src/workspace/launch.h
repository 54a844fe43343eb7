// Starting a coding agent (`agent.new` of the workspace actions): the request checked, tavro's
// support for `agent start` probed (remembered per executable), the name chosen, the folder
// and placement settled (the project rule may move the agent into a workspace that already
// shows its project), the terminal created, the agent started with retries while tavro reports
// the pane busy or the chosen name taken, and on failure the new terminal closed with what it
// last showed. Strictly one step after another. Only async code includes this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "async/async.h"
#include "base/json.h"
#include "tavro/locator.h"
#include "workspace/actions.h"

namespace vesk {

inline constexpr auto kAgentStartHelpTimeout = std::chrono::seconds(5);
inline constexpr auto kAgentStartTimeout = std::chrono::seconds(45);
inline constexpr const char* kAgentStartWaitMs = "30000";  // tavro's own wait for the agent
inline constexpr auto kAgentSupportedFresh = std::chrono::seconds(600);
inline constexpr auto kAgentUnsupportedFresh = std::chrono::seconds(30);
inline constexpr auto kAgentBusyRetry = std::chrono::milliseconds(250);
inline constexpr auto kAgentBusyDeadline = std::chrono::seconds(10);  // from the arguments' making
inline constexpr std::size_t kAgentNameRetries = 4;       // other names after the first: 5 starts
inline constexpr std::size_t kProjectFolderLookups = 64;  // distinct pane folders per launch
inline constexpr std::int64_t kRollbackReadLines = 40;
inline constexpr std::size_t kTailContextLines = 5;
inline constexpr std::size_t kTailMaxChars = 600;
inline constexpr std::size_t kPromptMaxChars = 120;

inline constexpr const char* kAgentStartMissingText =
    "这台主机上的 tavro 没有 agent start 命令：新建 agent 需要 tavro 0.9.5 或更新的版本，请先升级 tavro";

// The answer {"pane", "tab", "space", "name", "kind", "ready"[, "note"][, "project"]}, or the
// failure text of the step that ended the launch.
awaitable<ActionResult> tui_agent_command(TavroLocator locator, Json args);

// The last meaningful output above the shell prompt of a pane's text: the last line that is
// no prompt and up to kTailContextLines before it; none when nothing is left.
std::optional<std::string> pane_text_tail(std::string_view text);

}  // namespace vesk
