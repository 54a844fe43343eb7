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

namespace vesk {

inline constexpr std::string_view kTavroConfigEnv = "TAVRO_CONFIG_PATH";
inline constexpr std::string_view kSingleColumnFileName = "tavro-single-column.toml";
inline constexpr std::string_view kSingleColumnTempPrefix = ".tavro-layout.";
inline constexpr std::int64_t kPhoneWidthThreshold = 500;  // columns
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

// Pure: the edited copy of a configuration text (line ends normalised to LF, the key set or
// inserted in `[ui]`, or a `[ui]` table appended), ending in one LF.
std::string single_column_config_text(std::string_view source);
// Pure: whether a text parses as TOML with `ui.mobile_width_threshold` equal to 500.
bool single_column_config_valid(std::string_view toml_text);

// Pure: the line matchers, one line without its break at a time.
// A table header "[name]" with optional white space and comment; gives the raw name.
std::optional<std::string_view> match_table_header(std::string_view line);
// The start of an assignment to mobile_width_threshold (bare or quoted).
bool match_threshold_key(std::string_view line);
// The start of an assignment to ui.mobile_width_threshold (each part bare or quoted).
bool match_dotted_threshold_key(std::string_view line);

}  // namespace vesk
