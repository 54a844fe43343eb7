// The edit behind the single-column layout file: a tavro configuration text with
// `[ui] mobile_width_threshold = 500` set, and the check that the edited text says so. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::int64_t kPhoneWidthThreshold = 500;  // columns

// The edited copy of a configuration text (line ends normalised to LF, the key set or
// inserted in `[ui]`, or a `[ui]` table appended), ending in one LF.
std::string single_column_config_text(std::string_view source);
// Whether a text parses as TOML with `ui.mobile_width_threshold` equal to 500.
bool single_column_config_valid(std::string_view toml_text);

// The line matchers, one line without its break at a time.
// A table header "[name]" with optional white space and comment; gives the raw name.
std::optional<std::string_view> match_table_header(std::string_view line);
// The start of an assignment to mobile_width_threshold (bare or quoted).
bool match_threshold_key(std::string_view line);
// The start of an assignment to ui.mobile_width_threshold (each part bare or quoted).
bool match_dotted_threshold_key(std::string_view line);

}  // namespace vesk
