// Finding the helper programs of tavro that the gateway and the relay run (the core daemon,
// the desktop app): an override variable, else the search path, else ~/.local/bin.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr const char* kCorePathEnv = "VESK_CORE_PATH";
inline constexpr const char* kTavroAppPathEnv = "VESK_TAVRO_APP_PATH";
inline constexpr std::array<std::string_view, 2> kCoreProgramNames = {"tavro-core", "tvc"};
inline constexpr std::array<std::string_view, 1> kTavroAppProgramNames = {"tavro-app"};

// When `env_var` is set, valid UTF-8 and not empty, it alone decides: the path it names when
// that is an existing plain file (links followed), else none; the names are not searched
// then. Otherwise each name in order: `which`, then "<home>/.local/bin/<name>" when that is a
// plain file. Blocking (it looks at files); async callers run it on the blocking pool.
std::optional<std::string> find_program(const char* env_var, std::span<const std::string_view> names);

}  // namespace vesk
