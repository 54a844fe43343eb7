// The relay routes that hand their arguments to one shared handler and answer its outcome.
#include "relay/apiroutes.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "files/agentcommands.h"
#include "files/fsrequest.h"
#include "files/panedir.h"
#include "gateway/waitarg.h"
#include "relay/apireaders.h"
#include "tavro/calls.h"
#include "workspace/agentkinds.h"
#include "workspace/history.h"
#include "workspace/transcript.h"

namespace vesk {

namespace {

constexpr std::int64_t kPaneReadDefaultLines = 40;
constexpr std::int64_t kPaneReadMaxLines = 400;  // larger counts are clamped
constexpr std::string_view kPaneReadDefaultSource = "visible";

bool is_pane_read_source(std::string_view source) {
    return source == "recent" || source == "visible" || source == "detection" || source == "recent-unwrapped";
}

// A shared handler's value in the ok form, its failure text in the not-ok form.
RelayApiAnswer ok_or_not_ok(ValueOr<Json, std::string> done) {
    if (!done) return relay_not_ok(done.release_error());
    return relay_ok(done.release_value());
}

}  // namespace

RelayApiAnswer relay_answer(Json value) { return std::make_shared<const Json>(std::move(value)); }

RelayApiAnswer relay_ok(Json result) {
    Json answer = Json::object();
    answer["ok"] = true;
    answer["result"] = std::move(result);
    return relay_answer(std::move(answer));
}

RelayApiAnswer relay_not_ok(std::string text) {
    Json answer = Json::object();
    answer["ok"] = false;
    answer["error"] = std::move(text);
    return relay_answer(std::move(answer));
}

RelayApiAnswer relay_tavro_answer(TavroResult<Json> reply) {
    if (!reply) return ApiError::tavro_failed(reply.release_error());
    return relay_ok(reply.release_value());
}

std::shared_ptr<FilesContext> relay_fs_context(RelayBridgeContext& ctx, const TavroLocator& tavro) {
    auto lock = lock_relay_state(ctx);
    if (!ctx.state.files) ctx.state.files = std::make_shared<FilesContext>(tavro);
    return ctx.state.files;
}

// Without tavro the tree's own call fails: 502, as tavro's failure.
awaitable<RelayApiAnswer> relay_tree(RelayRequest& r) {
    auto tree_op = tavro_workspaces_tree(r.tavro);
    auto tree = co_await std::move(tree_op);
    if (!tree) co_return ApiError::tavro_failed(tree.release_error());
    co_return relay_answer(tree.release_value());
}

awaitable<RelayApiAnswer> relay_keys(RelayRequest& r) {
    RELAY_READ(keys_value, json_arg(r.args, "keys", Json()));
    RELAY_READ(keys, text_list_arg(keys_value));
    if (keys.size() > kRelayKeysPerRequest) keys.resize(kRelayKeysPerRequest);
    RELAY_READ(target, json_arg(r.args, "target", Json("")));
    auto reply_op = tavro_send_keys(r.tavro, tavro_id_arg(target), std::move(keys));
    auto reply = co_await std::move(reply_op);
    co_return relay_tavro_answer(std::move(reply));
}

awaitable<RelayApiAnswer> relay_focus(RelayRequest& r) {
    RELAY_READ(tab, read_tab_arg(r.args));
    if (const Json* truthy = json_truthy(tab)) {
        auto reply_op = tavro_tab_focus(r.tavro, tavro_id_arg(*truthy));
        auto reply = co_await std::move(reply_op);
        co_return relay_tavro_answer(std::move(reply));
    }
    RELAY_READ(workspace, json_arg(r.args, "workspace", Json("")));
    auto reply_op = tavro_workspace_focus(r.tavro, tavro_id_arg(workspace));
    auto reply = co_await std::move(reply_op);
    co_return relay_tavro_answer(std::move(reply));
}

awaitable<RelayApiAnswer> relay_pane_text(RelayRequest& r) {
    RELAY_READ(pane_value, json_arg(r.args, "pane", Json("")));
    std::string pane = tavro_id_arg(pane_value);
    std::optional<std::string> named;
    if (!pane.empty()) named = std::move(pane);
    auto reply_op = tavro_pane_text(r.tavro, std::move(named), kRelayPaneTextLines);
    auto reply = co_await std::move(reply_op);
    co_return relay_tavro_answer(std::move(reply));
}

awaitable<RelayApiAnswer> relay_pane_read(RelayRequest& r) {
    RELAY_READ(source_value, json_arg(r.args, "source", Json(kPaneReadDefaultSource)));
    std::string source = py_str(source_value);
    if (!is_pane_read_source(source)) source = kPaneReadDefaultSource;
    RELAY_READ(lines_value, json_arg(r.args, "lines", Json(kPaneReadDefaultLines)));
    const std::optional<std::int64_t> asked = py_int(lines_value);
    const std::int64_t lines = asked ? std::clamp<std::int64_t>(*asked, 1, kPaneReadMaxLines) : kPaneReadDefaultLines;
    RELAY_READ(pane, json_arg(r.args, "pane", Json("")));
    // An empty pane goes on: tavro refuses it.
    auto read_op = tavro_pane_read(r.tavro, tavro_id_arg(pane), std::move(source), lines);
    auto read = co_await std::move(read_op);
    if (!read) co_return ApiError::tavro_failed(read.release_error());
    Json answer = Json::object();
    answer["text"] = read.release_value();
    co_return relay_answer(std::move(answer));
}

// The pane member is not read: the zoom is always the focused pane's.
awaitable<RelayApiAnswer> relay_pane_zoom(RelayRequest& r) {
    RELAY_READ(mode, json_arg(r.args, "mode", Json("toggle")));
    auto reply_op = tavro_pane_zoom(r.tavro, std::nullopt, py_str(mode));
    auto reply = co_await std::move(reply_op);
    co_return relay_tavro_answer(std::move(reply));
}

awaitable<RelayApiAnswer> relay_pane_focus(RelayRequest& r) {
    RELAY_READ(direction, json_arg(r.args, "direction", Json("")));
    auto reply_op = tavro_pane_focus(r.tavro, py_str(direction));
    auto reply = co_await std::move(reply_op);
    co_return relay_tavro_answer(std::move(reply));
}

awaitable<RelayApiAnswer> relay_tui_history(RelayRequest& r) {
    RELAY_READ(pane, json_arg(r.args, "pane", Json()));
    RELAY_READ(lines, json_arg(r.args, "lines", Json(500)));
    auto reading = tui_pane_history(r.tavro, std::move(pane), std::move(lines));
    auto done = co_await std::move(reading);
    co_return ok_or_not_ok(std::move(done));
}

awaitable<RelayApiAnswer> relay_agent_kinds(RelayRequest&) { co_return relay_ok(agent_kinds()); }

awaitable<RelayApiAnswer> relay_tui_transcript(RelayRequest& r) {
    RELAY_READ(pane, json_arg(r.args, "pane", Json()));
    RELAY_READ(offset, json_arg(r.args, "offset", Json(0)));
    RELAY_READ(before, json_arg(r.args, "before", Json()));
    RELAY_READ(file, json_arg(r.args, "file", Json()));
    RELAY_READ(wait, json_arg(r.args, "wait", Json()));
    auto reading = tui_transcript(r.tavro, std::move(pane), std::move(offset), std::move(before), std::move(file),
                                  wait_duration(wait), r.ctx.device_id);
    auto done = co_await std::move(reading);
    co_return ok_or_not_ok(std::move(done));
}

awaitable<RelayApiAnswer> relay_agent_commands(RelayRequest& r) {
    std::shared_ptr<AgentCommandsCache> cache;
    {
        auto lock = lock_relay_state(r.ctx);
        if (!r.ctx.state.agent_commands) r.ctx.state.agent_commands = std::make_shared<AgentCommandsCache>();
        cache = r.ctx.state.agent_commands;
    }
    RELAY_READ(pane, json_arg(r.args, "pane", Json("")));
    RELAY_READ(agent, json_arg(r.args, "agent", Json("")));
    auto answer_op = agent_slash_commands(py_str(pane), py_str(agent), r.tavro, std::move(cache));
    Json answer = co_await std::move(answer_op);
    co_return relay_ok(std::move(answer));
}

// Every failure of the file requests is a handler failure (502, its detail unless null),
// "unknown path <path>" for the paths it does not serve, "/api/fs/download" among them.
awaitable<RelayApiAnswer> relay_fs(RelayRequest& r) {
    auto context = relay_fs_context(r.ctx, r.tavro);
    auto request_op = fs_request(std::move(context), r.path, r.args);
    auto answer = co_await std::move(request_op);
    if (answer) co_return relay_answer(answer.release_value());
    FileError failure = answer.release_error();
    co_return ApiError::failed(std::move(failure.message), std::move(failure.detail));
}

}  // namespace vesk
