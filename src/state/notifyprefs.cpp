#include "state/notifyprefs.h"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vesk {

namespace {

constexpr std::array<std::string_view, 2> kNotifyCategories = {"blocked", "done"};

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

Json normalise_category(const Json& entries) {
    Json kept = Json::object();
    std::size_t examined = 0;
    for (const auto& [raw_key, value] : entries.get_ref<const Json::object_t&>()) {
        if (examined++ == kNotifyEntriesExamined) break;
        if (!value.is_boolean() || value.get<bool>()) continue;
        // Lower-casing after the trim; the key must then be ASCII, where this lower-casing
        // agrees with the full Unicode one.
        std::string key = lower_for_ascii_key(unicode_trim(raw_key));
        if (!matches_agent_kind_regex(key)) continue;
        if (kept.size() >= kNotifyEntriesKept) continue;
        kept[key] = false;  // a repeated key keeps its first place
    }
    return kept;
}

}  // namespace

bool matches_agent_kind_regex(std::string_view text) {
    if (text.empty() || text.size() > kAgentKindMaxChars) return false;
    if (!is_lower_alnum(text.front())) return false;
    for (char c : text.substr(1)) {
        if (!is_lower_alnum(c) && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

Json normalise_notify_prefs(const Json& value) {
    Json result = Json::object();
    for (std::string_view category : kNotifyCategories) {
        Json kept = Json::object();
        if (value.is_object()) {
            auto it = value.find(category);
            if (it != value.end() && it->is_object()) kept = normalise_category(*it);
        }
        result.emplace(std::string(category), std::move(kept));
    }
    return result;
}

bool notify_allows(const Json& prefs, std::string_view category, std::string_view agent_kind) {
    if (!prefs.is_object()) return true;
    auto kinds = prefs.find(category);
    if (kinds == prefs.end() || !kinds->is_object()) return true;
    auto entry = kinds->find(agent_kind);
    return entry == kinds->end() || !entry->is_boolean() || entry->get<bool>();
}

}  // namespace vesk
