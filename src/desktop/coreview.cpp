// The phone's view of the desktop app, built from the core's answers.
#include "desktop/coreview.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"
#include "tavro/phoneid.h"

namespace vesk {

namespace {

// A member of an object; null for a value that is not an object or lacks the key.
const Json* member(const Json* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) return nullptr;
    auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
}
const Json* member(const Json& value, std::string_view key) { return member(&value, key); }

bool truthy(const Json* value) { return value != nullptr && py_bool(*value); }

// str() of the value when it is truthy, else empty.
std::string str_else_empty(const Json* value) { return truthy(value) ? py_str(*value) : std::string(); }

// str() of the value, empty when the member is absent (a null gives "None").
std::string str_or_absent(const Json* value) { return value == nullptr ? std::string() : py_str(*value); }

// The value itself when truthy, else the empty text.
Json value_else_empty(const Json* value) { return truthy(value) ? *value : Json(""); }

// The list itself, or the list an object holds under `key`; null for anything else.
const Json* list_or_member(const Json& result, std::string_view key) {
    if (result.is_array()) return &result;
    const Json* inner = member(result, key);
    return inner != nullptr && inner->is_array() ? inner : nullptr;
}

bool is_text_block(const Json* type) {
    return type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "block";
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// "\A/home/[^/]+/?\z"
bool is_home_folder(std::string_view path) {
    constexpr std::string_view kHome = "/home/";
    if (!path.starts_with(kHome)) return false;
    std::string_view user = path.substr(kHome.size());
    if (user.ends_with('/')) user.remove_suffix(1);
    return !user.empty() && user.find('/') == std::string_view::npos;
}

}  // namespace

std::string qualify_id(std::string_view id, std::string_view machine) {
    if (machine.empty() || id.empty() || id.find('/') != std::string_view::npos) return std::string(id);
    std::string out(machine);
    out += '/';
    out += id;
    return out;
}

std::string folder_display_name(std::string_view path, std::string_view home) {
    const std::string_view bare = without_trailing_slashes(path);
    if (path.empty() || bare == without_trailing_slashes(home) || path == "/root" || is_home_folder(path)) {
        return "~";
    }
    const std::string_view last = bare.substr(bare.rfind('/') + 1);  // npos + 1 is 0
    return std::string(last.empty() ? path : last);
}

Json convert_core_layout(const Json& node, std::string_view machine) {
    Json out = Json::object();
    const Json* type = member(node, "type");
    out["type"] = type != nullptr ? *type : Json("block");
    out["id"] = qualify_id(str_or_absent(member(node, "id")), machine);
    if (const Json* weight = member(member(node, "size"), "weight"); weight != nullptr && weight->is_number()) {
        const double w = weight->get<double>();
        if (w > 0.0) out["weight"] = std::isinf(w) ? Json(nullptr) : Json(w);
    }
    // A node without "type" is a leaf here, though first_layout_terminal searches its children.
    if (type != nullptr && !is_text_block(type)) {
        Json children = Json::array();
        if (const Json* list = member(node, "children"); list != nullptr && list->is_array()) {
            for (const Json& child : *list) children.push_back(convert_core_layout(child, machine));
        }
        out["children"] = std::move(children);
        return out;
    }
    const Json* content = member(node, "content");
    if (!truthy(content)) return out;
    if (const Json* terminal = member(content, "terminal"); truthy(terminal)) {
        out["terminal"] = qualify_id(py_str(*terminal), machine);
    } else if (const Json* mod = member(content, "mod"); truthy(mod)) {
        out["mod"] = py_str(*mod);
    }
    return out;
}

std::optional<std::string> first_layout_terminal(const Json& node) {
    if (is_text_block(member(node, "type"))) {
        const Json* content = member(node, "content");
        const Json* terminal = member(content, "terminal");
        if (truthy(content) && truthy(terminal)) return py_str(*terminal);
        return std::nullopt;
    }
    const Json* children = member(node, "children");
    if (children == nullptr || !children->is_array()) return std::nullopt;
    for (const Json& child : *children) {
        if (auto found = first_layout_terminal(child)) return found;
    }
    return std::nullopt;
}

Json core_terminal_object(const Json& record) {
    const Json* status = member(record, "status");
    std::string agent;
    std::string status_text;
    if (status != nullptr && status->is_string()) {
        status_text = status->get<std::string>();
    } else if (status != nullptr && status->is_object()) {
        agent = str_else_empty(member(status, "app"));
        status_text = str_else_empty(member(status, "state"));
    }
    const Json* foreground = member(record, "foreground");
    const Json* foreground_cwd = member(foreground, "cwd");
    const Json* status_ms = member(record, "status_ms");

    Json out = Json::object();
    out["agent"] = std::move(agent);
    out["status"] = std::move(status_text);
    out["cwd"] = truthy(foreground_cwd) ? py_str(*foreground_cwd) : str_else_empty(member(record, "cwd"));
    out["title"] = str_else_empty(member(record, "title"));
    out["parent"] = str_else_empty(member(record, "parent"));
    out["status_ms"] = status_ms != nullptr && (status_ms->is_number_integer() || status_ms->is_boolean())
                           ? *status_ms
                           : Json(0);
    out["state"] = str_else_empty(member(record, "state"));
    return out;
}

std::vector<std::string> core_machine_names(const Json& result) {
    std::vector<std::string> names{""};
    const Json* list = list_or_member(result, "machines");
    if (list == nullptr) return names;
    for (const Json& entry : *list) {
        const Json* name = entry.is_string() ? &entry : member(entry, "name");
        if (name == nullptr || !name->is_string()) continue;
        if (entry.is_object() && truthy(member(entry, "temporary"))) continue;
        const auto& text = name->get_ref<const std::string&>();
        if (!is_scoped_name(text) || text.find('/') != std::string::npos) continue;
        // A name listed twice would list its spaces twice.
        if (std::find(names.begin(), names.end(), text) != names.end()) continue;
        names.push_back(text);
    }
    return names;
}

AppSpaceNames app_space_names(std::string_view output) {
    AppSpaceNames names;
    std::string text = utf8_lossy(output);
    if (text.empty()) text = "{}";
    auto parsed = parse_json_document(text);
    const Json* listing = std::get_if<Json>(&parsed);
    const Json* spaces = member(listing, "spaces");
    if (spaces == nullptr || !spaces->is_array()) return names;
    for (const Json& space : *spaces) {
        const Json* id = member(space, "id");
        const Json* name = member(space, "name");
        if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string()) continue;
        if (!is_scoped_name(id->get_ref<const std::string&>())) continue;
        names[id->get<std::string>()] = name->get<std::string>();
    }
    return names;
}

Json core_unavailable_answer(bool app_found) {
    Json answer = Json::object();
    answer["available"] = false;
    answer["app"] = app_found;
    answer["spaces"] = Json::array();
    answer["terminals"] = Json::object();
    return answer;
}

CoreView::CoreView(std::string home)
    : home_(std::move(home)), terminals_(Json::object()), spaces_(Json::array()), errors_(Json::array()) {}

void CoreView::add_terminals(const Json& result) {
    const Json* list = list_or_member(result, "terminals");
    if (list == nullptr) return;
    for (const Json& record : *list) {
        const Json* address = member(record, "address");
        if (address == nullptr || !address->is_string()) continue;
        const auto& text = address->get_ref<const std::string&>();
        if (!is_scoped_name(text)) continue;
        const std::size_t slash = text.find('/');
        const std::string machine = slash == std::string::npos ? std::string() : text.substr(0, slash);
        // A repeated address keeps its first place and takes the later object.
        terminals_[text] = core_terminal_object(record);

        const Json* labels = member(record, "labels");
        if (labels == nullptr || !labels->is_object()) continue;
        const Json* space = member(labels, "tavro.space");
        const std::string space_id =
            space != nullptr && space->is_string() ? qualify_id(space->get_ref<const std::string&>(), machine)
                                                   : std::string();
        const std::string where = str_else_empty(member(labels, "where"));
        const std::string place(unicode_trim(std::string_view(where).substr(0, where.find(" / "))));
        if (!space_id.empty() && !place.empty()) label_names_.emplace(space_id, place);  // the first wins
    }
}

void CoreView::add_document(std::string_view machine, const Json& result) {
    const Json* value = member(result, "value");
    const Json* spaces = member(truthy(value) ? value : nullptr, "spaces");
    if (spaces == nullptr || !spaces->is_array()) return;
    for (const Json& space : *spaces) spaces_.push_back(space_object(space, machine));
}

void CoreView::add_error(std::string_view machine, std::string_view text) {
    std::string line(machine.empty() ? std::string_view("local") : machine);
    line += ": ";
    line += text;
    errors_.push_back(std::move(line));
}

Json CoreView::answer(bool app_found) {
    Json answer = Json::object();
    answer["available"] = true;
    answer["app"] = app_found;
    answer["spaces"] = std::move(spaces_);
    answer["terminals"] = std::move(terminals_);
    answer["errors"] = std::move(errors_);
    return answer;
}

Json CoreView::space_object(const Json& space, std::string_view machine) const {
    Json tabs = Json::array();
    if (const Json* list = member(space, "tabs"); list != nullptr && list->is_array()) {
        for (const Json& tab : *list) {
            const Json* root = member(tab, "root");
            Json converted_tab = Json::object();
            converted_tab["id"] = qualify_id(str_or_absent(member(tab, "id")), machine);
            converted_tab["name"] = value_else_empty(member(tab, "name"));
            converted_tab["root"] = convert_core_layout(truthy(root) ? *root : Json::object(), machine);
            tabs.push_back(std::move(converted_tab));
        }
    }
    const std::string id = qualify_id(str_or_absent(member(space, "id")), machine);
    Json out = Json::object();
    out["id"] = id;
    out["name"] = space_name(space, id, machine);
    out["machine"] = std::string(machine);
    out["folder"] = value_else_empty(member(space, "folder"));
    out["tabs"] = std::move(tabs);
    return out;
}

std::string CoreView::space_name(const Json& space, const std::string& id, std::string_view machine) const {
    if (auto app = app_names_.find(id); app != app_names_.end() && !app->second.empty()) return app->second;
    if (auto label = label_names_.find(id); label != label_names_.end() && !label->second.empty()) {
        return label->second;
    }
    if (const Json* name = member(space, "name"); truthy(name)) return py_str(*name);
    // The folder of the first tab's first terminal: only that tab counts.
    std::optional<std::string> path;
    if (const Json* tabs = member(space, "tabs"); tabs != nullptr && tabs->is_array()) {
        for (const Json& tab : *tabs) {
            const Json* root = member(tab, "root");
            auto terminal = first_layout_terminal(truthy(root) ? *root : Json(nullptr));
            if (!terminal) continue;
            auto found = terminals_.find(qualify_id(*terminal, machine));
            if (found != terminals_.end()) {
                const Json* cwd = member(*found, "cwd");
                if (cwd != nullptr && cwd->is_string() && !cwd->get_ref<const std::string&>().empty()) {
                    path = cwd->get<std::string>();
                }
            }
            break;
        }
    }
    if (!path) path = str_else_empty(member(space, "folder"));
    return folder_display_name(*path, home_);
}

}  // namespace vesk
