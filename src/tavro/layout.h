// The single-column layout file: a copy of the user's tavro configuration with
// `[ui] mobile_width_threshold = 500`, handed to a tavro child through TAVRO_CONFIG_PATH so
// that it draws one column on a phone. The user's own file is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/fs.h"
#include "tavro/layouttext.h"

namespace vesk {

inline constexpr std::string_view kTavroConfigEnv = "TAVRO_CONFIG_PATH";
inline constexpr std::string_view kSingleColumnFileName = "tavro-single-column.toml";
inline constexpr std::string_view kSingleColumnTempPrefix = ".tavro-layout.";
// A source configuration larger than this is treated as unreadable.
inline constexpr std::size_t kTavroConfigMaxBytes = 16 * 1024 * 1024;
inline constexpr unsigned kSingleColumnFileMode = 0600;

// The user's tavro configuration: $TAVRO_CONFIG_PATH when set and not empty, else
// <config_dir>/tavro/config.toml.
Path tavro_config_source_path();

// With `enabled`, writes <state_dir>/tavro-single-column.toml afresh (private, replaced in one
// step) and gives the pair (TAVRO_CONFIG_PATH, its path) to add to the child's environment.
// None: no layout file is used (not enabled, the edited copy is not valid TOML or lacks the
// key, or the file could not be written; a previous copy then stays as it was). An error when
// the source is not UTF-8, or the state folder or the temporary file cannot be made.
Result<std::optional<std::pair<std::string, std::string>>> tavro_phone_layout_env(
    bool enabled, const Path& state_dir);

}  // namespace vesk
