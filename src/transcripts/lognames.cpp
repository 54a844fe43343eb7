// The names of the agents' session logs; see lognames.h.
#include "transcripts/lognames.h"

#include <array>
#include <cstddef>

namespace vesk {

namespace {

constexpr std::string_view kRolloutPrefix = "rollout-";
constexpr std::string_view kLogSuffix = ".jsonl";
constexpr std::size_t kSessionIdLength = 36;
constexpr std::array<std::size_t, 4> kSessionIdHyphens = {8, 13, 18, 23};
// The shortest name of any rollout log the start-time match reads.
constexpr std::size_t kRolloutNameMinBytes = 14;
// The shortest open file name the codex rule takes (the prefix alone).
constexpr std::size_t kOpenRolloutMinBytes = 8;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_session_id(std::string_view text) {
    if (text.size() != kSessionIdLength) return false;
    std::size_t next_hyphen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (next_hyphen < kSessionIdHyphens.size() && i == kSessionIdHyphens[next_hyphen]) {
            if (text[i] != '-') return false;
            ++next_hyphen;
        } else if (!is_lower_hex(text[i])) {
            return false;
        }
    }
    return true;
}

bool is_rollout_name_for(std::string_view name, std::string_view id) {
    // "-" id ".jsonl", and the prefix may not overlap it.
    const std::size_t suffix_bytes = 1 + id.size() + kLogSuffix.size();
    if (!name.starts_with(kRolloutPrefix) || name.size() < suffix_bytes + kRolloutPrefix.size())
        return false;
    const std::string_view tail = name.substr(name.size() - suffix_bytes);
    return tail[0] == '-' && tail.substr(1, id.size()) == id && tail.ends_with(kLogSuffix);
}

bool is_rollout_name(std::string_view name) {
    return name.size() >= kRolloutNameMinBytes && name.starts_with(kRolloutPrefix) &&
           name.ends_with(kLogSuffix);
}

bool is_open_codex_log_name(std::string_view base) {
    return base.size() >= kOpenRolloutMinBytes && base.starts_with(kRolloutPrefix) &&
           base.ends_with(kLogSuffix);
}

bool is_open_claude_log_name(std::string_view base) {
    return base.ends_with(kLogSuffix) && is_session_id(base.substr(0, base.size() - kLogSuffix.size()));
}

std::string_view last_segment(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace vesk
