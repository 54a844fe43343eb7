// The tavro calls of the session-manager client.
#include "tavro/calls.h"

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "tavro/phoneid.h"
#include "tavro/reply.h"

namespace vesk {

namespace {

// One call with the client's limit; the arguments are bound to a local before the co_await.
awaitable<TavroResult<Json>> call(const TavroLocator& locator, std::vector<std::string> args) {
    auto running = run_tavro(kTavroCallTimeout, locator, std::move(args));
    auto reply = co_await std::move(running);
    co_return reply;
}

std::optional<TavroCallError> bad_id(std::string_view name, std::string_view value) {
    if (auto message = check_phone_id(name, value)) return TavroCallError(std::move(*message));
    return std::nullopt;
}

awaitable<TavroResult<Json>> send_keys(TavroLocator locator, const char* group, std::string target,
                                       std::vector<std::string> keys) {
    if (keys.empty()) co_return TavroCallError("no keys given");
    if (auto refused = bad_id("target", target)) co_return std::move(*refused);
    std::vector<std::string> args{group, "send-keys", std::move(target), "--"};
    for (auto& key : keys) args.push_back(std::move(key));
    auto reply_op = call(locator, std::move(args));
    auto reply = co_await std::move(reply_op);
    co_return reply;
}

// A listing's array, or the call's error.
awaitable<TavroResult<Json>> listing(TavroLocator locator, std::vector<std::string> args,
                                     const char* key) {
    auto reply_op = call(locator, std::move(args));
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return reply.release_error();
    co_return reply_result_list(*reply, key);
}

std::vector<std::string> scoped(const char* group, const Json& workspace_id) {
    std::vector<std::string> args{group, "list"};
    if (workspace_id.is_string() && !workspace_id.get_ref<const std::string&>().empty()) {
        args.push_back("--workspace");
        args.push_back(workspace_id.get<std::string>());
    }
    return args;
}

}  // namespace

awaitable<TavroResult<Json>> tavro_session_list(TavroLocator locator) {
    auto reply_op = call(locator, {"session", "list", "--json"});
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return reply.release_error();
    co_return running_sessions(*reply);
}

awaitable<TavroResult<Json>> tavro_agent_list(TavroLocator locator) {
    auto agents_op = listing(locator, {"agent", "list"}, "agents");
    auto agents = co_await std::move(agents_op);
    co_return agents;
}

awaitable<TavroResult<Json>> tavro_workspace_list(TavroLocator locator) {
    auto workspaces_op = listing(locator, {"workspace", "list"}, "workspaces");
    auto workspaces = co_await std::move(workspaces_op);
    co_return workspaces;
}

awaitable<TavroResult<Json>> tavro_workspaces_tree(TavroLocator locator) {
    auto workspaces_op = tavro_workspace_list(locator);
    auto workspaces = co_await std::move(workspaces_op);
    if (!workspaces) co_return workspaces.release_error();
    auto agents_op = tavro_agent_list(locator);
    auto agents = co_await std::move(agents_op);
    if (!agents) co_return agents.release_error();
    Json nodes = Json::array();
    for (const Json& workspace : *workspaces) {
        static const Json kNone;
        const Json* wid = &kNone;
        if (workspace.is_object()) {
            auto found = workspace.find("workspace_id");
            if (found != workspace.end()) wid = &*found;
        }
        Json tabs = Json::array();
        Json panes = Json::array();
        auto tab_reply_op = call(locator, scoped("tab", *wid));
        auto tab_reply = co_await std::move(tab_reply_op);
        if (tab_reply) {
            auto pane_reply_op = call(locator, scoped("pane", *wid));
            auto pane_reply = co_await std::move(pane_reply_op);
            if (pane_reply) {
                tabs = reply_result_list(*tab_reply, "tabs");
                panes = reply_result_list(*pane_reply, "panes");
            }
        }
        nodes.push_back(workspace_tree_node(workspace, tabs, panes, *agents));
    }
    Json tree = Json::object();
    tree["workspaces"] = std::move(nodes);
    tree["agents"] = agents.release_value();
    co_return tree;
}

awaitable<TavroResult<std::string>> tavro_pane_read(TavroLocator locator, std::string pane,
                                                    std::string source, std::int64_t lines) {
    if (auto refused = bad_id("pane", pane)) co_return std::move(*refused);
    auto reply_op = call(locator, {"pane", "read", std::move(pane), "--source", std::move(source),
                                   "--lines", std::to_string(lines), "--format", "text"});
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return reply.release_error();
    co_return pane_reply_text(*reply);
}

awaitable<TavroResult<Json>> tavro_pane_text(TavroLocator locator, std::optional<std::string> pane,
                                             std::int64_t lines) {
    std::string chosen;
    if (pane && !pane->empty()) {
        chosen = std::move(*pane);
    } else {
        auto reply_op = call(locator, {"api", "snapshot"});
        auto reply = co_await std::move(reply_op);
        if (!reply) co_return reply.release_error();
        const Json obj = reply_result_object(*reply);
        Json focused;
        auto snap = obj.find("snapshot");
        if (snap != obj.end() && snap->is_object()) {
            auto f = snap->find("focused_pane_id");
            if (f != snap->end()) focused = *f;
        }
        if (!py_bool(focused)) co_return TavroCallError("no focused pane");
        chosen = focused.is_string() ? focused.get<std::string>() : py_repr(focused);
    }
    auto read_op = tavro_pane_read(locator, chosen, "recent-unwrapped", lines);
    auto read = co_await std::move(read_op);
    if (!read) co_return read.release_error();
    const std::string& text = *read;
    std::vector<std::string> links = pane_text_links(text);
    const std::size_t start = pane_text_cut(text);
    Json answer = Json::object();
    answer["pane"] = std::move(chosen);
    answer["text"] = text.substr(start);
    answer["links"] = std::move(links);
    answer["truncated"] = start > 0;
    co_return answer;
}

awaitable<TavroResult<Json>> tavro_send_keys(TavroLocator locator, std::string target,
                                             std::vector<std::string> keys) {
    auto reply_op = send_keys(std::move(locator), "pane", std::move(target), std::move(keys));
    auto reply = co_await std::move(reply_op);
    co_return reply;
}

awaitable<TavroResult<Json>> tavro_agent_send_keys(TavroLocator locator, std::string target,
                                                   std::vector<std::string> keys) {
    auto reply_op = send_keys(std::move(locator), "agent", std::move(target), std::move(keys));
    auto reply = co_await std::move(reply_op);
    co_return reply;
}

awaitable<TavroResult<Json>> tavro_send_text(TavroLocator locator, std::string pane,
                                             std::string text) {
    if (text.size() > kTavroSendTextMaxBytes) {
        co_return TavroCallError("文本过长：" + std::to_string(text.size()) + " 字节，上限 " +
                                 std::to_string(kTavroSendTextMaxBytes) + " 字节");
    }
    if (auto refused = bad_id("pane", pane)) co_return std::move(*refused);
    auto reply_op = call(locator, {"pane", "send-text", std::move(pane), "--", std::move(text)});
    auto reply = co_await std::move(reply_op);
    co_return reply;
}

awaitable<TavroResult<Json>> tavro_tab_focus(TavroLocator locator, std::string tab) {
    if (auto refused = bad_id("tab", tab)) co_return std::move(*refused);
    auto reply_op = call(locator, {"tab", "focus", std::move(tab)});
    auto reply = co_await std::move(reply_op);
    co_return reply;
}

awaitable<TavroResult<Json>> tavro_workspace_focus(TavroLocator locator, std::string workspace) {
    if (auto refused = bad_id("workspace", workspace)) co_return std::move(*refused);
    auto reply_op = call(locator, {"workspace", "focus", std::move(workspace)});
    auto reply = co_await std::move(reply_op);
    co_return reply;
}

awaitable<TavroResult<Json>> tavro_pane_focus(TavroLocator locator, std::string direction) {
    if (direction != "up" && direction != "down" && direction != "left" && direction != "right")
        co_return TavroCallError("bad direction: " + direction);
    auto reply_op = call(locator, {"pane", "focus", "--direction", std::move(direction)});
    auto reply = co_await std::move(reply_op);
    co_return reply;
}

awaitable<TavroResult<Json>> tavro_pane_zoom(TavroLocator locator, std::optional<std::string> pane,
                                             std::string mode) {
    const char* flag = nullptr;
    if (mode == "on") flag = "--on";
    if (mode == "off") flag = "--off";
    if (mode == "toggle") flag = "--toggle";
    if (!flag) co_return TavroCallError("bad zoom mode: " + mode);
    std::vector<std::string> args{"pane", "zoom"};
    if (pane && !pane->empty()) {
        if (auto refused = bad_id("pane", *pane)) co_return std::move(*refused);
        args.push_back("--pane");
        args.push_back(std::move(*pane));
    }
    args.push_back(flag);
    auto reply_op = call(locator, std::move(args));
    auto reply = co_await std::move(reply_op);
    co_return reply;
}

}  // namespace vesk
