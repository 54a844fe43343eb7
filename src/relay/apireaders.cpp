#include "relay/apireaders.h"

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"

namespace vesk {

namespace {

Error no_get(const Json& args) {
    return fail(py_object_message(args, "has no attribute 'get'"));
}

}  // namespace

Result<Json> json_arg(const Json& args, std::string_view key, Json fallback) {
    if (!args.is_object()) return no_get(args);
    auto it = args.find(key);
    if (it == args.end()) return fallback;
    return *it;
}

Result<const Json*> read_tab_arg(const Json& args) {
    if (!args.is_object()) return no_get(args);
    auto it = args.find("tab");
    return it == args.end() ? nullptr : &*it;
}

Result<Json> read_action_args(const Json& args) {
    if (!args.is_object()) return no_get(args);
    auto it = args.find("args");
    if (it != args.end() && py_bool(*it)) return *it;
    return Json::object();
}

const Json* json_truthy(const Json* value) { return value && py_bool(*value) ? value : nullptr; }

std::string tavro_id_arg(const Json& value) { return sanitise_session_name(py_str(value)); }

Result<std::vector<std::string>> text_list_arg(const Json& value) {
    std::vector<std::string> texts;
    if (!py_bool(value)) return texts;
    switch (value.type()) {
        case Json::value_t::string: {
            const std::string& text = value.get_ref<const std::string&>();
            for (std::size_t pos = 0; pos < text.size();) {
                const std::size_t from = pos;
                utf8_next(text, pos);
                texts.emplace_back(text.substr(from, pos - from));
            }
            return texts;
        }
        case Json::value_t::array: return py_str_list(value);
        case Json::value_t::object:
            for (const auto& [key, member] : value.items()) texts.push_back(key);
            return texts;
        default:
            return fail(py_object_message(value, "is not iterable"));
    }
}

std::string sanitise_session_name(std::string_view text) {
    std::string name;
    for (char c : text) {
        if (name.size() == kSanitisedNameMaxChars) break;
        // Bytes of a non-ASCII character are never kept, so it is skipped whole.
        if (is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == ':') name.push_back(c);
    }
    if (!name.empty() && name.front() == '-') return "";
    return name;
}

}  // namespace vesk
