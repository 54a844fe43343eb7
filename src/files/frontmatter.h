// The settings block at the head of an agent's command or skill file, between two "---" lines:
// the four keys the command listing uses, read in the few forms such blocks take (plain,
// double- or single-quoted, folded with ">" or "|", with comments). Everything else is
// ignored; a text without a valid block gives the defaults. Pure; never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct FrontMatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> argument_hint;
    bool user_invocable = true;
    bool operator==(const FrontMatter&) const = default;
};

// The values as they are written (not trimmed to the name rules, not cleaned, not cut).
FrontMatter parse_front_matter(std::string_view text);

// The non-empty texts, in order, joined with single spaces.
std::string fold_lines(const std::vector<std::string_view>& lines);

}  // namespace vesk
