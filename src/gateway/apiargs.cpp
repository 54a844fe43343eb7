#include "gateway/apiargs.h"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"
#include "state/notifyprefs.h"

namespace vesk {

namespace {

constexpr std::string_view kNoneText = "None";
constexpr std::string_view kShellAgentKey = "shell";

const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

Json api_body_object(std::string_view body) {
    if (body.empty() || utf8_validate(body)) return Json::object();
    auto parsed = parse_json_document(body);
    if (auto* value = std::get_if<Json>(&parsed); value && value->is_object())
        return std::move(*value);
    return Json::object();
}

Json json_body_get(const Json& body, std::string_view key) {
    const Json* found = find_member(body, key);
    return found ? *found : Json();
}

std::string json_body_text(const Json& body, std::string_view key, std::string_view fallback) {
    const Json* found = find_member(body, key);
    return found ? py_str(*found) : std::string(fallback);
}

std::optional<std::string> json_to_pane_id(const Json& value) {
    if (!py_bool(value)) return std::nullopt;
    return py_str(value);
}

std::vector<std::string> json_list_to_strings(const Json& list, std::size_t limit) {
    std::vector<std::string> texts;
    if (!list.is_array()) return texts;
    const std::size_t count = std::min(limit, list.size());
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) texts.push_back(py_str(list[i]));
    return texts;
}

std::string api_device_id(const Json& device) {
    const Json* id = find_member(device, "id");
    return id ? py_str(*id) : std::string(kNoneText);
}

std::string agent_kind_key(const Json& value) {
    // Lower-casing after the trim; only an ASCII result can match, and for those this
    // lower-casing agrees with the full Unicode one.
    std::string key = lower_for_ascii_key(unicode_trim(py_str_or_empty(value)));
    if (matches_agent_kind_regex(key)) return key;
    return std::string(kShellAgentKey);
}

Json pane_agent_names(const Json& agents) {
    std::vector<std::string> keys;
    if (agents.is_array()) {
        keys.reserve(agents.size());
        for (const Json& agent : agents) keys.push_back(agent_kind_key(json_body_get(agent, "agent")));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Json names = Json::array();
    for (auto& key : keys) names.push_back(std::move(key));
    return names;
}

}  // namespace vesk
