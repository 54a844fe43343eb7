#include "workspace/phoneview.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "tavro/phoneid.h"
#include "workspace/layouttree.h"

namespace vesk {

namespace {

bool valid_id(const Json& value) { return value.is_string() && is_phone_id(value.get_ref<const std::string&>()); }

Json view_form(bool available) {
    Json view = Json::object();
    view["available"] = available;
    view["app"] = available;
    view["spaces"] = Json::array();
    view["terminals"] = Json::object();
    return view;
}

std::string first_truthy_text(const Json& first, const Json& second) {
    return py_bool(first) ? py_str_or_empty(first) : py_str_or_empty(second);
}

std::int64_t scroll_depth(const Json& pane) {
    const Json& scroll = py_get(pane, "scroll");
    const Json& depth = py_get(scroll, "max_offset_from_bottom");
    if (!py_bool(depth)) return 0;
    const auto value = py_int(depth);
    return value && *value > 0 ? *value : 0;
}

Json terminal_object(const Json& pane, bool transcript) {
    Json terminal = Json::object();
    terminal["agent"] = py_str_or_empty(py_get(pane, "agent"));
    terminal["status"] = agent_status_text(py_get(pane, "agent_status"));
    terminal["cwd"] = first_truthy_text(py_get(pane, "foreground_cwd"), py_get(pane, "cwd"));
    terminal["title"] = first_truthy_text(py_get(pane, "terminal_title_stripped"), py_get(pane, "terminal_title"));
    terminal["parent"] = "";
    terminal["status_ms"] = 0;
    terminal["state"] = "";
    terminal["history"] = scroll_depth(pane);
    terminal["transcript"] = transcript;
    return terminal;
}

Json flat_row(const std::string& tab_id, const std::vector<std::string>& pane_ids) {
    Json row = Json::object();
    row["type"] = "row";
    row["id"] = tab_id + "~flat";
    Json children = Json::array();
    for (const std::string& id : pane_ids) {
        Json block = Json::object();
        block["type"] = "block";
        block["id"] = id;
        block["terminal"] = id;
        children.push_back(std::move(block));
    }
    row["children"] = std::move(children);
    return row;
}

bool same_multiset(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

std::vector<const Json*> sorted_by_number(std::vector<const Json*> items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const Json* a, const Json* b) { return number_sort_key(*a) < number_sort_key(*b); });
    return items;
}

Json tab_object(const Json& tab, const std::vector<std::string>& pane_ids, const Json& layout) {
    const std::string id = py_get(tab, "tab_id").get<std::string>();
    const auto tree = tab_layout_tree(id, layout);
    const bool trusted = tree && same_multiset(layout_leaf_ids(*tree), pane_ids);
    const Json& number = py_get(tab, "number");
    const std::string label = py_str_or_empty(py_get(tab, "label"));
    const std::string number_text = number.is_string() ? number.get<std::string>() : py_repr(number);
    Json object = Json::object();
    object["id"] = id;
    object["name"] = label == number_text ? std::string() : label;
    object["root"] = trusted ? *tree : flat_row(id, pane_ids);
    return object;
}

std::string focused_text(const Json& snapshot, std::string_view key) {
    const Json& value = py_get(snapshot, key);
    return valid_id(value) ? value.get<std::string>() : std::string();
}

}  // namespace

std::string agent_status_text(const Json& value) {
    std::string text = py_str_or_empty(value);
    if (text == "idle" || text == "done" || text == "working" || text == "blocked") return text;
    return {};
}

Json phone_view_unavailable() {
    Json view = view_form(false);
    view["errors"] = Json::array();
    return view;
}

Json phone_view_failed(std::string_view message) {
    Json view = view_form(true);
    view["errors"] = Json::array({truncate_chars(message, kPhoneViewErrorMaxChars).text});
    return view;
}

Json phone_view_from_snapshot(const Json& snapshot, const PaneTranscriptKnown& transcript_known) {
    const std::vector<const Json*> panes = object_list_at(snapshot, "panes");

    Json terminals = Json::object();
    for (const Json* pane : panes) {
        const Json& id = py_get(*pane, "pane_id");
        if (!valid_id(id)) continue;
        terminals[id.get<std::string>()] = terminal_object(*pane, transcript_known(*pane));
    }

    std::unordered_map<std::string, const Json*> layouts;
    for (const Json* layout : object_list_at(snapshot, "layouts")) layouts[py_repr(py_get(*layout, "tab_id"))] = layout;

    std::unordered_map<std::string, Json> groups;
    const Json empty_layout = Json::object();
    for (const Json* tab : sorted_by_number(object_list_at(snapshot, "tabs"))) {
        const Json& tab_id = py_get(*tab, "tab_id");
        if (!valid_id(tab_id)) continue;
        std::vector<std::string> pane_ids;
        for (const Json* pane : panes) {
            const Json& pane_id = py_get(*pane, "pane_id");
            if (py_get(*pane, "tab_id") == tab_id && valid_id(pane_id)) pane_ids.push_back(pane_id.get<std::string>());
        }
        if (pane_ids.empty()) continue;
        const auto found = layouts.find(py_repr(tab_id));
        const Json& layout = found == layouts.end() ? empty_layout : *found->second;
        Json& group = groups[py_str_or_empty(py_get(*tab, "workspace_id"))];
        if (group.is_null()) group = Json::array();
        group.push_back(tab_object(*tab, pane_ids, layout));
    }

    Json spaces = Json::array();
    for (const Json* workspace : sorted_by_number(object_list_at(snapshot, "workspaces"))) {
        const Json& id = py_get(*workspace, "workspace_id");
        if (!valid_id(id)) continue;
        const std::string id_text = id.get<std::string>();
        Json space = Json::object();
        space["id"] = id_text;
        space["name"] = first_truthy_text(py_get(*workspace, "label"), id);
        space["machine"] = "";
        space["folder"] = "";
        const auto group = groups.find(id_text);
        space["tabs"] = group == groups.end() ? Json::array() : group->second;
        spaces.push_back(std::move(space));
    }

    Json focused = Json::object();
    focused["space"] = focused_text(snapshot, "focused_workspace_id");
    focused["tab"] = focused_text(snapshot, "focused_tab_id");
    focused["pane"] = focused_text(snapshot, "focused_pane_id");

    Json view = view_form(true);
    view["spaces"] = std::move(spaces);
    view["terminals"] = std::move(terminals);
    view["focused"] = std::move(focused);
    view["errors"] = Json::array();
    return view;
}

}  // namespace vesk
