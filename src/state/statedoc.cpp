#include "state/statedoc.h"

#include <variant>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vesk {

Json initial_state() {
    Json doc = Json::object();
    doc.emplace("version", kStateFormatVersion);
    doc.emplace("devices", Json::array());
    doc.emplace("pairings", Json::array());
    doc.emplace("settings", Json::object());
    return doc;
}

std::string state_text(const Json& document) {
    std::string text;
    json_dumps_indent(document, 0, text);
    return text;
}

Result<void> merge_state_bytes(Json& data, std::string_view bytes) {
    if (auto fault = utf8_validate(bytes)) return fail(fault->text());
    auto parsed = parse_json_document(bytes);
    if (auto* syntax = std::get_if<JsonSyntaxError>(&parsed)) return fail(syntax->located_text());
    Json& file_doc = std::get<Json>(parsed);
    if (!file_doc.is_object()) return ok();
    if (!data.is_object()) data = initial_state();
    for (auto& [key, value] : file_doc.get_ref<Json::object_t&>()) {
        state_set_member(data, key, std::move(value));
    }
    return ok();
}

Json* state_member(Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void state_set_member(Json& object, std::string_view key, Json value) {
    if (Json* existing = state_member(object, key)) {
        *existing = std::move(value);
    } else {
        object.emplace(std::string(key), std::move(value));
    }
}

}  // namespace vesk
