#include "workspace/actions.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/pyfloat.h"
#include "base/pytext.h"
#include "tavro/phoneid.h"
#include "tavro/run.h"
#include "workspace/args.h"
#include "workspace/launch.h"
#include "workspace/layouttree.h"
#include "workspace/snapshot.h"

namespace vesk {

namespace {

using Args = std::vector<std::string>;

bool is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The tavro arguments of the five single-call commands, or the first argument error.
ArgResult<Args> command_args(std::string_view command, const Json& args) {
    if (command == "tab.new") {
        auto space = read_space_arg(args);
        if (!space) return space.release_error();
        Args list = {"tab", "create", "--no-focus"};
        if (*space) {
            list.push_back("--workspace");
            list.push_back(**space);
        }
        return list;
    }
    if (command == "tab.close") {
        auto id = layout_id_arg(args, "id");
        if (!id) return id.release_error();
        return Args{"tab", "close", id.release_value()};
    }
    if (command == "pane.split") {
        const Json& direction = py_get(args, "direction");
        if (!is_text(direction, "right") && !is_text(direction, "down")) return ArgError{"bad direction: " + py_repr(direction)};
        auto pane = layout_id_arg(args, "pane");
        if (!pane) return pane.release_error();
        return Args{"pane", "split", pane.release_value(), "--direction", py_str(direction)};
    }
    if (command == "pane.close") {
        auto pane = layout_id_arg(args, "pane");
        if (!pane) return pane.release_error();
        return Args{"pane", "close", pane.release_value()};
    }
    auto pane = layout_id_arg(args, "pane");
    if (!pane) return pane.release_error();
    auto target = layout_id_arg(args, "target");
    if (!target) return target.release_error();
    return Args{"pane", "swap", "--source-pane", pane.release_value(), "--target-pane", target.release_value()};
}

// The ids of the new tab, or of the new pane, that the reply names as layout ids.
Json command_answer(std::string_view command, const Json& reply) {
    const Json result = reply.is_object() ? reply_result_object(reply) : Json::object();
    Json answer = Json::object();
    auto add_id = [&answer](const char* key, const Json& value) {
        if (value.is_string() && is_phone_id(value.get_ref<const std::string&>())) answer[key] = value;
    };
    if (command == "tab.new") {
        const Json& root = py_get(result, "root_pane");
        add_id("tab", json_or(py_get(py_get(result, "tab"), "tab_id"), py_get(root, "tab_id")));
        add_id("pane", py_get(root, "pane_id"));
        add_id("space", py_get(root, "workspace_id"));
    } else if (command == "pane.split") {
        const Json& pane = py_get(result, "pane");
        add_id("pane", py_get(pane.is_object() ? pane : result, "pane_id"));
    }
    return answer;
}

std::string four_decimals(double x) {
    char text[400];
    std::snprintf(text, sizeof text, "%.4f", x);
    return text;
}

}  // namespace

awaitable<ActionResult> tui_split_ratio(TavroLocator locator, Json id, Json ratio) {
    const std::optional<std::string_view> tab = id.is_string() ? layout_node_tab_id(id.get_ref<const std::string&>())
                                                               : std::nullopt;
    if (!tab) co_return "bad split: " + py_repr(id);
    const std::string tab_id(*tab);
    const std::string node_id = id.get<std::string>();
    const auto wanted = py_float(ratio);
    if (!wanted) co_return "bad ratio: " + py_repr(ratio);
    if (!(*wanted >= kSplitRatioMin && *wanted <= kSplitRatioMax)) co_return "ratio out of range: " + py_float_str(*wanted);

    auto taken = tavro_api_snapshot(locator);
    auto snapshot = co_await std::move(taken);
    if (!snapshot) co_return snapshot.error().message();
    // The last layout of the tab, as the phone view picks it.
    const Json* layout = nullptr;
    for (const Json* candidate : object_list_at(*snapshot, "layouts"))
        if (is_text(py_get(*candidate, "tab_id"), tab_id)) layout = candidate;
    if (layout == nullptr) co_return "no such tab: " + tab_id;
    const auto tree = tab_layout_tree(tab_id, *layout);
    if (!tree) co_return "no such split: " + node_id;
    const Json* node = find_layout_node(*tree, node_id);
    if (node == nullptr || is_text(py_get(*node, "type"), "block")) co_return "no such split: " + node_id;

    const Json& children = py_get(*node, "children");
    const Json first = children.is_array() && !children.empty() ? children.front() : Json();
    const double current = py_float(json_or(py_get(first, "weight"), Json(0.5))).value_or(0.5);
    const double delta = round_ratio(*wanted - current);
    if (std::fabs(delta) < kSplitRatioMinChange) co_return Json::object();
    const bool horizontal = is_text(py_get(*node, "type"), "row");

    std::unordered_map<std::string, std::optional<CellRect>> rects;
    for (const Json* pane : object_list_at(*layout, "panes")) {
        const Json& pane_id = py_get(*pane, "pane_id");
        if (pane_id.is_string()) rects[pane_id.get<std::string>()] = rect_from_json(py_get(*pane, "rect"));
    }
    std::optional<std::string> target;
    std::int64_t best_edge = 0;
    for (const std::string& leaf : layout_leaf_ids(first)) {
        const auto found = rects.find(leaf);
        if (found == rects.end() || !found->second) continue;
        const CellRect& r = *found->second;
        const std::int64_t edge = horizontal ? r.x + r.width : r.y + r.height;
        if (!target || edge > best_edge) {
            target = leaf;
            best_edge = edge;
        }
    }
    if (!target) co_return std::string("no pane beside the split");
    const std::string direction = horizontal ? (delta > 0 ? "right" : "left") : (delta > 0 ? "down" : "up");
    auto run = run_tavro(kTavroCallTimeout, std::move(locator),
                         {"pane", "resize", "--pane", *target, "--direction", direction, "--amount",
                          four_decimals(std::fabs(delta))});
    auto resized = co_await std::move(run);
    if (!resized) co_return resized.error().message();
    co_return Json::object();
}

awaitable<ActionResult> tui_do(TavroLocator locator, Json command, Json args) {
    if (!tavro_available(locator)) co_return std::string("tavro is not installed on this host");
    if (!args.is_object()) args = Json::object();
    const std::string name = command.is_string() ? command.get<std::string>() : std::string();
    if (command.is_string() && name == "split.ratio") {
        auto moving = tui_split_ratio(std::move(locator), py_get(args, "id"), py_get(args, "ratio"));
        auto moved = co_await std::move(moving);
        co_return moved;
    }
    if (command.is_string() && name == "agent.new") {
        auto launching = tui_agent_command(std::move(locator), std::move(args));
        auto launched = co_await std::move(launching);
        co_return launched;
    }
    if (!command.is_string() || (name != "tab.new" && name != "tab.close" && name != "pane.split" &&
                                 name != "pane.close" && name != "pane.swap"))
        co_return "command not allowed: " + py_repr(command);
    auto list = command_args(name, args);
    if (!list) co_return list.release_error().text;
    auto run = run_tavro(kTavroCallTimeout, std::move(locator), list.release_value());
    auto reply = co_await std::move(run);
    if (!reply) co_return reply.error().message();
    co_return command_answer(name, *reply);
}

}  // namespace vesk
