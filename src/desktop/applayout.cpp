// The desktop app's method whitelist and the reading of its answers.
#include "desktop/applayout.h"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"
#include "tavro/phoneid.h"

namespace vesk {

namespace {

enum class ParamKind { Id, Text, Bool, Direction, Direction4, Weight };

struct Param {
    std::string_view name;
    ParamKind kind;
};

struct Method {
    std::string_view name;
    std::array<Param, 3> params;
    std::size_t count;
};

using K = ParamKind;
constexpr std::array<Method, 9> kMethods = {{
    {"tab.new", {{{"space", K::Id}, {"name", K::Text}}}, 2},
    {"tab.close", {{{"id", K::Id}, {"confirmed", K::Bool}}}, 2},
    {"tab.select", {{{"id", K::Id}}}, 1},
    {"space.select", {{{"id", K::Id}}}, 1},
    {"pane.split", {{{"direction", K::Direction}, {"pane", K::Id}}}, 2},
    {"pane.close", {{{"pane", K::Id}}}, 1},
    {"pane.swap", {{{"pane", K::Id}, {"direction", K::Direction4}, {"target", K::Id}}}, 3},
    {"pane.focus", {{{"pane", K::Id}, {"terminal", K::Id}}}, 2},
    {"layout.resize", {{{"id", K::Id}, {"weight", K::Weight}}}, 2},
}};

const Method* find_method(const Json& command) {
    if (!command.is_string()) return nullptr;
    const auto& name = command.get_ref<const std::string&>();
    for (const Method& method : kMethods) {
        if (method.name == name) return &method;
    }
    return nullptr;
}

const Param* find_param(const Method& method, std::string_view name) {
    for (std::size_t i = 0; i < method.count; ++i) {
        if (method.params[i].name == name) return &method.params[i];
    }
    return nullptr;
}

const std::string* text_of(const Json& value) {
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool one_of(const std::string* text, std::initializer_list<std::string_view> allowed) {
    if (text == nullptr) return false;
    for (std::string_view word : allowed) {
        if (*text == word) return true;
    }
    return false;
}

// A weight with exactly four decimals, correctly rounded; none outside (0, 1] or when the
// text would read as no weight at all.
std::optional<std::string> weight_text(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double w = value.get<double>();
    if (!(w > 0.0 && w <= 1.0)) return std::nullopt;  // NaN fails too
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, w, std::chars_format::fixed, 4);
    std::string text(buffer, written.ptr);
    if (text == "0.0000") return std::nullopt;
    return text;
}

Result<std::string> convert_param(const Param& param, const Json& value) {
    const std::string name(param.name);
    const std::string* text = text_of(value);
    switch (param.kind) {
        case ParamKind::Id:
            if (text != nullptr && is_scoped_name(*text)) return *text;
            return fail("bad id for " + name);
        case ParamKind::Text:
            if (text != nullptr && utf8_length(*text) <= kAppTextMaxChars &&
                text->find('\n') == std::string::npos && !text->starts_with('-')) {
                return *text;
            }
            return fail("bad " + name);
        case ParamKind::Bool:
            if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
            return fail(name + " must be true or false");
        case ParamKind::Direction:
            if (one_of(text, {"right", "down"})) return *text;
            return fail("direction must be right or down");
        case ParamKind::Direction4:
            if (one_of(text, {"up", "down", "left", "right"})) return *text;
            return fail("bad direction");
        case ParamKind::Weight:
            if (auto weight = weight_text(value)) return std::move(*weight);
            return fail("weight must be in (0, 1]");
    }
    return fail("bad " + name);
}

std::string first_chars(std::string_view text, std::size_t n) {
    return std::string(text.substr(0, utf8_prefix_bytes(text, n)));
}

}  // namespace

Result<std::vector<std::string>> app_layout_arguments(const Json& command, const Json& args) {
    const Method* method = find_method(command);
    if (method == nullptr) return fail("command not allowed: " + py_repr(command));
    std::vector<std::string> argv{std::string(method->name)};
    if (!args.is_object()) return argv;
    for (const auto& [name, value] : args.items()) {
        const Param* param = find_param(*method, name);
        if (param == nullptr) {
            return fail(std::string(method->name) + " does not take " + py_repr_str(name));
        }
        auto converted = TRY(convert_param(*param, value));
        argv.push_back("--" + std::string(param->name));
        argv.push_back(std::move(converted));
    }
    return argv;
}

Result<Json> app_answer_from_output(std::string_view out, std::string_view err) {
    std::string text = utf8_lossy(out);
    if (text.empty()) text = "{}";
    auto parsed = parse_json_document(text);
    Json answer;
    if (auto* value = std::get_if<Json>(&parsed)) {
        if (value->is_object()) {
            answer = std::move(*value);
        } else {
            answer = Json::object();
            answer["result"] = std::move(*value);
        }
    } else {
        const std::string shown = utf8_lossy(err.empty() ? out : err);
        std::string message = first_chars(unicode_trim(shown), kAppErrorMaxChars);
        return fail(message.empty() ? std::string(kAppOutputNoAnswer) : std::move(message));
    }
    auto error = answer.find("error");
    if (error != answer.end() && py_bool(*error)) {
        const std::string message = error->is_string() ? error->get<std::string>() : py_repr(*error);
        return fail(first_chars(message, kAppErrorMaxChars));
    }
    return answer;
}

}  // namespace vesk
