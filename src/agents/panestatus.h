// The API's pass over tavro's agent list before it reaches a phone: answers never step back
// to an older view of a pane (an older tavro, state or terminal), and Claude panes carry the
// stop gate's judgement of their background work. Also the check whether Claude's settings
// run `vesk stop-snapshot` as a Stop hook.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agents/snapshotstore.h"
#include "base/json.h"
#include "platform/fs.h"
#include "tavro/events.h"  // SocketTime

namespace vesk {

inline constexpr const char* kClaudeHookInstalledEnv = "VESK_CLAUDE_HOOK_INSTALLED";
inline constexpr const char* kClaudeConfigDirEnv = "CLAUDE_CONFIG_DIR";
// Claude's settings file is read up to this size; a larger one counts as "not installed".
inline constexpr std::size_t kClaudeSettingsMaxBytes = 1'048'576;
// A pane's terminal history keeps this many ids.
inline constexpr std::size_t kPaneTerminalHistory = 8;
// The API's window is the late-final window plus this, so the watcher releases first.
inline constexpr Micros kApiGateWindowExtra = 60'000'000;

// Annotates the agent objects of `agents` in place (elements that are not objects, and
// anything but a list, are left alone). `generation` is tavro's socket time (0: unknown).
void annotate_panes_agent_status(const Path& folder, Json& agents, SocketTime generation, Micros now,
                                 Micros window);

// annotate_panes_agent_status with the gateway's folder, the clock and the API's window.
void annotate_agents_now(Json& agents, SocketTime generation);

// VESK_CLAUDE_HOOK_INSTALLED when it says yes or no, else Claude's settings.json.
bool claude_hook_installed();
// Pure: whether any object in `value` has a string `command` holding "stop-snapshot",
// "--agent" and "claude".
bool find_stop_hook_command(const Json& value);

}  // namespace vesk
