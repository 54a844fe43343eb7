#include "workspace/placement.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "base/pytext.h"
#include "tavro/phoneid.h"
#include "tavro/run.h"
#include "workspace/layouttree.h"
#include "workspace/snapshot.h"

namespace vesk {

namespace {

bool valid_id(const Json& value) { return value.is_string() && is_phone_id(value.get_ref<const std::string&>()); }

bool is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::string text_or_repr(const Json& value) { return value.is_string() ? value.get<std::string>() : py_repr(value); }

std::vector<std::string> listed_ids(const Json& value, std::string_view list_key, std::string_view id_key) {
    std::vector<std::string> ids;
    for (const Json* item : object_list_at(value, list_key)) {
        const Json& id = py_get(*item, id_key);
        if (valid_id(id)) ids.push_back(id.get<std::string>());
    }
    return ids;
}

std::optional<std::string> hinted_id(const Json& object, std::string_view outer_key, std::string_view id_key) {
    const Json& id = py_get(py_get(object, outer_key), id_key);
    if (!valid_id(id)) return std::nullopt;
    return id.get<std::string>();
}

std::optional<std::string> listed_label(const Json& value, std::string_view list_key, std::string_view id_key,
                                        std::string_view id) {
    for (const Json* item : object_list_at(value, list_key))
        if (is_text(py_get(*item, id_key), id)) return py_str_or_empty(py_get(*item, "label"));
    return std::nullopt;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> workspace_candidates(const Json& before, const Json& after, const AgentLaunchRequest& request,
                                              std::string_view default_label, const Json& hint) {
    const std::vector<std::string> before_ids = listed_ids(before, "workspaces", "workspace_id");
    const std::string expected = cwd_label(request, default_label);
    const auto hinted = hinted_id(hint, "workspace", "workspace_id");
    std::vector<std::string> found;
    for (const std::string& id : listed_ids(after, "workspaces", "workspace_id")) {
        if (contains(before_ids, id) || (hinted && id != *hinted)) continue;
        if (listed_label(after, "workspaces", "workspace_id", id) != expected) continue;
        int panes = 0;
        bool agent = false;
        for (const Json* pane : object_list_at(after, "panes")) {
            if (!is_text(py_get(*pane, "workspace_id"), id)) continue;
            ++panes;
            agent = agent || !py_str_or_empty(py_get(*pane, "agent")).empty();
        }
        if (panes <= 1 && !agent) found.push_back(id);
    }
    return found;
}

std::vector<std::string> pane_candidates(const Json& before, const Json& after, const AgentLaunchRequest& request,
                                         std::string_view default_label, const Json& hint) {
    const std::vector<std::string> before_panes = listed_ids(before, "panes", "pane_id");
    const std::vector<std::string> before_tabs = listed_ids(before, "tabs", "tab_id");
    std::optional<std::string> source_tab;
    if (request.pane)
        if (const auto pane = find_pane_in_snapshot(before, *request.pane)) source_tab = text_or_repr(py_get(*pane, "tab_id"));
    const auto hinted = hinted_id(hint, "tab", "tab_id");
    std::vector<std::string> found;
    for (const Json* pane : object_list_at(after, "panes")) {
        if (!py_str_or_empty(py_get(*pane, "agent")).empty()) continue;
        const std::string tab = text_or_repr(py_get(*pane, "tab_id"));
        if (request.placement == "tab") {
            if (contains(before_tabs, tab) || (hinted && tab != *hinted)) continue;
            if (request.space && !is_text(py_get(*pane, "workspace_id"), *request.space)) continue;
            if (listed_label(after, "tabs", "tab_id", tab) != std::string(default_label)) continue;
        } else if (!source_tab || tab != *source_tab) {
            continue;
        }
        const Json& id = py_get(*pane, "pane_id");
        if (valid_id(id) && !contains(before_panes, id.get_ref<const std::string&>())) found.push_back(id.get<std::string>());
    }
    return found;
}

}  // namespace

std::string cwd_label(const AgentLaunchRequest& request, std::string_view fallback) {
    if (request.cwd) {
        const std::string& cwd = *request.cwd;
        std::size_t end = cwd.size();
        while (end > 0) {
            const std::size_t slash = cwd.rfind('/', end - 1);
            const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
            if (end > start) return cwd.substr(start, end - start);
            if (slash == std::string::npos) break;
            end = slash;
        }
    }
    return std::string(fallback);
}

std::vector<std::string> new_pane_args(const AgentLaunchRequest& request, std::string_view default_label) {
    const std::string focus = request.focus ? "--focus" : "--no-focus";
    std::vector<std::string> args;
    if (request.placement == "workspace") {
        args = {"workspace", "create", focus};
    } else if (request.placement == "tab") {
        args = {"tab", "create", focus};
        if (request.space) {
            args.push_back("--workspace");
            args.push_back(*request.space);
        }
    } else {
        args = {"pane", "split", request.pane.value_or(""), "--direction",
                request.placement == "split-down" ? "down" : "right", focus};
    }
    if (request.cwd) {
        args.push_back("--cwd");
        args.push_back(*request.cwd);
    }
    if (request.placement == "workspace") args.push_back("--label=" + cwd_label(request, default_label));
    if (request.placement == "tab") args.push_back("--label=" + std::string(default_label));
    return args;
}

std::optional<Json> find_pane_in_snapshot(const Json& snapshot, std::string_view pane) {
    for (const Json* item : object_list_at(snapshot, "panes"))
        if (is_text(py_get(*item, "pane_id"), pane)) return *item;
    return std::nullopt;
}

std::optional<std::string> pane_cwd_text(const std::optional<Json>& pane) {
    if (!pane) return std::nullopt;
    const Json& foreground = py_get(*pane, "foreground_cwd");
    return py_bool(foreground) ? py_str_or_empty(foreground) : py_str_or_empty(py_get(*pane, "cwd"));
}

std::optional<std::string> workspace_id_text(const std::optional<Json>& object) {
    if (!object) return std::nullopt;
    return text_or_repr(py_get(*object, "workspace_id"));
}

std::string layout_id_or_empty(const Json& value) { return valid_id(value) ? value.get<std::string>() : std::string(); }

awaitable<std::string> find_new_pane(TavroLocator locator, std::string default_label, std::optional<Json> before,
                                     AgentLaunchRequest request, Json hint, bool timed_out) {
    const bool workspace = request.placement == "workspace";
    const std::string word = workspace ? "workspace" : "pane";
    const std::string noun = workspace ? "工作区" : "窗格";
    const std::string failure = timed_out ? "tavro 新建" + noun + "超时" : "tavro 没有返回新窗格的 id";
    if (!before) co_return failure + "（没有之前的布局可比，没有关闭任何窗格）";
    if (timed_out) co_await sleep_for(real_clock(), kCreateSettle);
    auto taking = tavro_api_snapshot(locator);
    auto after = co_await std::move(taking);
    if (!after) co_return failure + "（读不到布局，新建的窗格可能还在）";
    const std::vector<std::string> found = workspace
                                               ? workspace_candidates(*before, *after, request, default_label, hint)
                                               : pane_candidates(*before, *after, request, default_label, hint);
    if (found.size() == 1) {
        auto closing = run_tavro(kTavroCallTimeout, std::move(locator), {word, "close", found.front()});
        auto closed = co_await std::move(closing);
        if (closed) co_return failure + "（新建的" + noun + "已关闭）";
        co_return failure + "（新建的" + noun + " " + found.front() + " 未能关闭）";
    }
    if (found.size() > 1) co_return failure + "（新出现的" + noun + "不止一个：" + py_join("、", found) + "，无法确定是哪个，没有关闭）";
    co_return failure + "（没有能确定是它新建的" + noun + "，没有关闭任何" + noun + "）";
}

}  // namespace vesk
