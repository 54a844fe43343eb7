// The coding agents the gateway can start, and which of them are installed on this host
// (/api/agent/kinds on both roads). Searched afresh on every call; nothing is cached.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vesk {

// Each kind is also its program's file name.
inline constexpr std::array<std::string_view, 24> kAgentKinds = {
    "pi",   "claude", "codex", "gemini", "cursor", "devin", "agy",    "cline",    "omp",  "mastracode", "opencode", "copilot",
    "kimi", "kiro",   "droid", "amp",    "grok",   "hermes", "kilo", "qodercli", "qwen", "letta",      "maki",     "muse"};
// Below the home folder, searched after PATH and the tavro install folders.
inline constexpr std::array<std::string_view, 5> kAgentHomeBinDirs = {".claude/local", ".npm-global/bin", ".bun/bin",
                                                                      ".cargo/bin", ".volta/bin"};

bool is_agent_kind(std::string_view text);

// The folders searched, in order, each once: the absolute entries of PATH (when it is set,
// valid UTF-8 and not empty), the tavro install folders, the home folders above.
std::vector<std::string> agent_search_dirs();

// {"kinds": [installed kinds], "all": [every kind]}, in table order. A kind is installed when
// "<folder>/<kind>" leads (links followed) to a regular file in one of the folders. Blocking
// file queries on the calling thread; never fails.
Json agent_kinds();

}  // namespace vesk
