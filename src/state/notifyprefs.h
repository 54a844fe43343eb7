// Per-device notification preferences: which agent kinds a phone does not want to hear about,
// per category ("blocked", "done"). Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json.h"

namespace vesk {

inline constexpr std::size_t kNotifyEntriesExamined = 64;  // per category, accepted or not
inline constexpr std::size_t kNotifyEntriesKept = 32;      // per category
inline constexpr std::size_t kAgentKindMaxChars = 32;

// Whole-text match of ^[a-z0-9][a-z0-9_.-]{0,31}$ (the end anchor only at the very end).
bool matches_agent_kind_regex(std::string_view text);

// {"blocked": {...}, "done": {...}}: each maps agent-kind keys to false. Keys are trimmed of
// Unicode white space and lower-cased; only `false` values with a valid key survive, from the
// first kNotifyEntriesExamined entries, at most kNotifyEntriesKept. Any other input gives the
// empty preferences. Never fails.
Json normalise_notify_prefs(const Json& value);

// Whether a device with these preferences hears an event of `category` for `agent_kind`: false
// only when the category's object holds the key with the value false.
bool notify_allows(const Json& prefs, std::string_view category, std::string_view agent_kind);

}  // namespace vesk
