// Locating the tavro command-line executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr const char* kTavroPathEnv = "VESK_TAVRO_PATH";
inline constexpr std::string_view kTavroProgramName = "tavro";
inline constexpr std::string_view kTavroInstalledName = "tavro.exe";  // in the install folders
inline constexpr std::string_view kTavroLinuxInstallPath = ".local/bin/tavro";  // below home

// The folders tavro's installer uses: "$LOCALAPPDATA/Programs/Tavro/bin" when LOCALAPPDATA is
// set, then "<home>/.local/bin"; text that is not valid UTF-8 becomes U+FFFD.
std::vector<std::string> tavro_install_dirs();

// The first of: VESK_TAVRO_PATH as it is, when it is valid UTF-8, not empty and names a plain
// file (links followed); "tavro" found on PATH by `which`; "tavro.exe" in each install folder;
// "~/.local/bin/tavro". None when all are missing. Never fails, runs nothing: it only looks at
// the environment and at files (blocking, so async callers run it on the blocking pool).
std::optional<std::string> find_tavro_binary();

}  // namespace vesk
