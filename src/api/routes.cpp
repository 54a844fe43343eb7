// The routes of the /api table and their handlers: each reads its arguments in Python's
// manner, awaits one handler, and gives the dispatcher the answer or the failure.
#include "api/routes.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/panestatus.h"
#include "api/agents.h"
#include "api/state.h"
#include "async/changes.h"
#include "base/pyint.h"
#include "base/pytext.h"
#include "desktop/appcommand.h"
#include "desktop/coreclient.h"
#include "desktop/corestate.h"
#include "files/agentcommands.h"
#include "files/download.h"
#include "files/fsrequest.h"
#include "files/panedir.h"
#include "files/upload.h"
#include "gateway/apiargs.h"
#include "gateway/longpoll.h"
#include "gateway/storecall.h"
#include "gateway/devicewatch.h"
#include "push/pushapi.h"
#include "runtime/runtime.h"
#include "state/devices.h"
#include "state/state.h"
#include "tavro/calls.h"
#include "workspace/actions.h"
#include "workspace/agentkinds.h"
#include "workspace/history.h"
#include "workspace/snapshot.h"
#include "workspace/transcript.h"

namespace vesk {

namespace {

// ---- Answer forms ----

ApiRouteResult plain(Json value) { return ApiReply{std::move(value), 200}; }

ApiRouteResult ok_form(Json value) {
    Json answer = Json::object();
    answer["ok"] = true;
    answer["result"] = std::move(value);
    return ApiReply{std::move(answer), 200};
}

ApiRouteResult not_ok_form(std::string text) {
    Json answer = Json::object();
    answer["ok"] = false;
    answer["error"] = std::move(text);
    return ApiReply{std::move(answer), 200};
}

ApiRouteResult status_form(std::uint16_t status, std::string text) {
    Json answer = Json::object();
    answer["error"] = std::move(text);
    return ApiReply{std::move(answer), status};
}

ApiRouteResult bad_request(std::string text) { return ApiError::bad_request(std::move(text)); }

// A tavro call's value in the ok form, or its failure.
ApiRouteResult ok_or_failed(TavroResult<Json> reply) {
    if (!reply) return ApiError::tavro_failed(reply.release_error());
    return ok_form(reply.release_value());
}

// ---- The state store ----

using StoreValue = std::variant<Json, ApiError>;

// with_state_store on the server's store, its failure as the direct road words it.
awaitable<StoreValue> store_call(const ServerState& state, StoreCall call) {
    auto done_op = with_state_store(state.store, std::move(call));
    Result<Json> done = co_await std::move(done_op);
    if (!done) co_return api_store_error(done.error());
    co_return done.release_value();
}

// ---- Routes ----

awaitable<ApiRouteResult> route_tree(ApiCall& call) {
    if (!tavro_available(call.state->tavro)) {
        Json empty = Json::object();
        empty["workspaces"] = Json::array();
        empty["agents"] = Json::array();
        co_return plain(std::move(empty));
    }
    auto tree_op = tavro_workspaces_tree(call.state->tavro);
    auto tree = co_await std::move(tree_op);
    if (!tree) co_return ApiError::tavro_failed(tree.release_error());
    co_return plain(tree.release_value());
}

awaitable<ApiRouteResult> route_keys(ApiCall& call) {
    constexpr const char* kRequired = "target and keys required";
    std::string target = json_body_text(call.body, "target", "");
    const Json keys = json_body_get(call.body, "keys");
    if (py_bool(keys) && !keys.is_array()) co_return bad_request(kRequired);
    if (target.empty()) co_return bad_request(kRequired);
    std::vector<std::string> texts = json_list_to_strings(keys, kApiKeysPerRequest);
    // An empty list goes on: the handler refuses it with "no keys given".
    if (py_bool(json_body_get(call.body, "agent"))) {
        auto reply_op = send_agent_keys(call.state->tavro, std::move(target), std::move(texts));
        auto reply = co_await std::move(reply_op);
        co_return ok_or_failed(std::move(reply));
    }
    auto reply_op = tavro_send_keys(call.state->tavro, std::move(target), std::move(texts));
    auto reply = co_await std::move(reply_op);
    co_return ok_or_failed(std::move(reply));
}

awaitable<ApiRouteResult> route_text(ApiCall& call) {
    std::string pane = json_body_text(call.body, "pane", "");
    std::string text = json_body_text(call.body, "text", "");
    if (pane.empty() || text.empty()) co_return bad_request("pane and text required");
    auto reply_op = tavro_send_text(call.state->tavro, std::move(pane), std::move(text));
    auto reply = co_await std::move(reply_op);
    co_return ok_or_failed(std::move(reply));
}

awaitable<ApiRouteResult> route_state(ApiCall& call) {
    auto answer_op = api_state(call.state, call.device);
    Json answer = co_await std::move(answer_op);
    co_return plain(std::move(answer));
}

awaitable<ApiRouteResult> route_agents(ApiCall& call) {
    Json answer = Json::object();
    if (!tavro_available(call.state->tavro)) {
        answer["agents"] = Json::array();
        co_return plain(std::move(answer));
    }
    auto found_op = agents_with_status(call.state->tavro);
    auto found = co_await std::move(found_op);
    if (!found) co_return ApiError::tavro_failed(found.release_error());
    AgentList list = found.release_value();
    annotate_agents_now(list.agents, list.generation);
    answer["agents"] = std::move(list.agents);
    co_return plain(std::move(answer));
}

awaitable<ApiRouteResult> route_pane_text(ApiCall& call) {
    auto pane = json_to_pane_id(json_body_get(call.body, "pane"));
    auto reply_op = tavro_pane_text(call.state->tavro, std::move(pane), kPaneTextLines);
    auto reply = co_await std::move(reply_op);
    co_return ok_or_failed(std::move(reply));
}

bool is_pane_read_source(std::string_view source) {
    return source == "recent" || source == "visible" || source == "detection" ||
           source == "recent-unwrapped";
}

awaitable<ApiRouteResult> route_pane_read(ApiCall& call) {
    const QueryMap& query = call.request.query;
    std::string pane = query_param_or(query, "pane", "");
    if (pane.empty() || pane.front() == '-') co_return bad_request("missing pane");
    std::int64_t lines = kPaneReadDefaultLines;
    if (const std::string text = query_param_or(query, "lines", "40"); !text.empty()) {
        auto parsed = py_int_from_str(text);
        if (!parsed) co_return bad_request(parsed.error().text());
        lines = std::clamp<std::int64_t>(*parsed, 1, kPaneReadMaxLines);
    }
    std::string source = query_param_or(query, "source", "recent-unwrapped");
    if (!is_pane_read_source(source)) source = "recent-unwrapped";
    auto read_op = tavro_pane_read(call.state->tavro, pane, std::move(source), lines);
    auto read = co_await std::move(read_op);
    if (!read) co_return ApiError::tavro_failed(read.release_error());
    Json answer = Json::object();
    answer["pane"] = std::move(pane);
    answer["text"] = read.release_value();
    co_return plain(std::move(answer));
}

awaitable<ApiRouteResult> route_focus(ApiCall& call) {
    const Json tab = json_body_get(call.body, "tab");
    const Json workspace = json_body_get(call.body, "workspace");
    if (py_bool(tab)) {
        auto reply_op = tavro_tab_focus(call.state->tavro, py_str(tab));
        auto reply = co_await std::move(reply_op);
        co_return ok_or_failed(std::move(reply));
    }
    if (py_bool(workspace)) {
        auto reply_op = tavro_workspace_focus(call.state->tavro, py_str(workspace));
        auto reply = co_await std::move(reply_op);
        co_return ok_or_failed(std::move(reply));
    }
    co_return bad_request("tab or workspace required");
}

awaitable<ApiRouteResult> route_pane_zoom(ApiCall& call) {
    std::string mode = json_body_text(call.body, "mode", "toggle");
    auto pane = json_to_pane_id(json_body_get(call.body, "pane"));
    auto reply_op = tavro_pane_zoom(call.state->tavro, std::move(pane), std::move(mode));
    auto reply = co_await std::move(reply_op);
    co_return ok_or_failed(std::move(reply));
}

awaitable<ApiRouteResult> route_pane_focus(ApiCall& call) {
    std::string direction = json_body_text(call.body, "direction", "");
    auto reply_op = tavro_pane_focus(call.state->tavro, std::move(direction));
    auto reply = co_await std::move(reply_op);
    co_return ok_or_failed(std::move(reply));
}

// ---- The desktop app and its core daemon ----

// The server's one core client, made on first use and kept for the life of the server.
std::shared_ptr<CoreClient> server_core_client(ServerState& state) {
    ServerSlots& slots = *state.slots;
    std::lock_guard<std::mutex> hold(slots.mutex);
    if (!slots.core) slots.core = new_core_client();
    return slots.core;
}

awaitable<ApiRouteResult> route_core_do(ApiCall& call) {
    Json command = json_body_get(call.body, "command");
    Json args = json_body_get(call.body, "args");
    if (!py_bool(args)) args = Json::object();
    auto running = app_layout_command(std::move(command), std::move(args));
    auto done = co_await std::move(running);
    notify_state_changed();  // whatever the result
    if (done) co_return ok_form(done.release_value());
    if (is_core_start_failure(done.error())) co_return ApiError::internal(longpoll_error_text(done.release_error()));
    co_return not_ok_form(done.error().text());
}

awaitable<ApiRouteResult> route_core_state(ApiCall& call) {
    const QueryMap& query = call.request.query;
    auto wait = wait_duration(json_string(query_param_or(query, "wait", "")));
    auto waiting = longpoll_wait_core(server_core_client(*call.state), api_device_id(call.device), wait,
                                      query_param_or(query, "v", ""));
    LongpollOutcome outcome = co_await std::move(waiting);
    if (!outcome.result) co_return ApiError::internal(longpoll_error_text(outcome.result.release_error()));
    co_return ApiReply{longpoll_answer(outcome), 200};
}

// ---- Uploads ----

awaitable<ApiRouteResult> route_upload(ApiCall& call) {
    auto chunk_op = upload_chunk(server_upload_store(*call.state), api_device_id(call.device), std::move(call.body));
    UploadAnswer answer = co_await std::move(chunk_op);
    if (!answer) co_return status_form(answer.error().status, answer.error().message);
    co_return plain(answer.release_value());
}

// ---- The phone's workspace view ----

awaitable<ApiRouteResult> route_tui_state(ApiCall& call) {
    const QueryMap& query = call.request.query;
    auto wait = wait_duration(json_string(query_param_or(query, "wait", "")));
    auto waiting = longpoll_wait_tui(call.state->tavro, api_device_id(call.device), wait,
                                     query_param_or(query, "v", ""));
    LongpollOutcome outcome = co_await std::move(waiting);
    co_return ApiReply{longpoll_answer(outcome), 200};
}

// A shared handler's value in the ok form, its failure text in the not-ok form.
ApiRouteResult ok_or_not_ok(ValueOr<Json, std::string> done) {
    if (!done) return not_ok_form(done.release_error());
    return ok_form(done.release_value());
}

awaitable<ApiRouteResult> route_tui_do(ApiCall& call) {
    Json command = json_body_get(call.body, "command");
    Json args = json_body_get(call.body, "args");
    if (!py_bool(args)) args = Json::object();
    auto acting = tui_do(call.state->tavro, std::move(command), std::move(args));
    auto done = co_await std::move(acting);
    notify_state_changed();  // whatever the result
    if (!done) co_return ApiReply{api_error(done.error()), 200};
    co_return ok_form(done.release_value());
}

awaitable<ApiRouteResult> route_tui_history(ApiCall& call) {
    const QueryMap& query = call.request.query;
    auto reading = tui_pane_history(call.state->tavro, json_string(query_param_or(query, "pane", "")),
                                    json_string(query_param_or(query, "lines", "500")));
    auto done = co_await std::move(reading);
    co_return ok_or_not_ok(std::move(done));
}

awaitable<ApiRouteResult> route_tui_transcript(ApiCall& call) {
    const QueryMap& query = call.request.query;
    auto reading = tui_transcript(call.state->tavro, json_string(query_param_or(query, "pane", "")),
                                  json_string(query_param_or(query, "offset", "0")),
                                  json_string(query_param_or(query, "before", "")),
                                  json_string(query_param_or(query, "file", "")),
                                  wait_duration(json_string(query_param_or(query, "wait", ""))),
                                  api_device_id(call.device));
    auto done = co_await std::move(reading);
    co_return ok_or_not_ok(std::move(done));
}

awaitable<ApiRouteResult> route_agent_kinds(ApiCall&) { co_return ok_form(agent_kinds()); }

awaitable<ApiRouteResult> route_upload_limit(ApiCall& call) {
    auto accepted = set_upload_limit_mb(json_body_get(call.body, "mb"));
    if (!accepted) co_return status_form(accepted.error().status, accepted.error().message);
    const std::uint64_t mb = *accepted;
    auto uploads = server_upload_store(*call.state);
    auto saved_op = store_call(*call.state, [mb, uploads](StateStore& store) -> Result<Json> {
        TRY(update_settings(store, {{"upload_max_mb", Json(mb)}}));
        Json result = Json::object();
        result["upload_max_bytes"] = upload_limit_bytes(*uploads);
        return result;
    });
    auto saved = co_await std::move(saved_op);
    if (auto* failed = std::get_if<ApiError>(&saved)) co_return std::move(*failed);
    co_return ok_form(std::get<Json>(std::move(saved)));
}

awaitable<ApiRouteResult> route_devices(ApiCall& call) {
    auto listed_op = store_call(*call.state, [](StateStore& store) -> Result<Json> {
        auto devices = TRY(public_device_list(store));
        Json list = Json::array();
        for (auto& device : devices) list.push_back(std::move(device));
        return list;
    });
    auto listed = co_await std::move(listed_op);
    if (auto* failed = std::get_if<ApiError>(&listed)) co_return std::move(*failed);
    Json answer = Json::object();
    answer["devices"] = std::get<Json>(std::move(listed));
    co_return plain(std::move(answer));
}

awaitable<ApiRouteResult> route_devices_revoke(ApiCall& call) {
    std::string id = json_body_text(call.body, "id", "");
    if (call.device.is_object()) {
        auto own = call.device.find("id");
        if (own != call.device.end() && *own == Json(id)) co_return bad_request("cannot revoke self");
    }
    auto removed_op = store_call(*call.state, [id](StateStore& store) -> Result<Json> {
        const bool removed = TRY(remove_device(store, id));
        return Json(removed);
    });
    auto removed = co_await std::move(removed_op);
    if (auto* failed = std::get_if<ApiError>(&removed)) co_return std::move(*failed);
    // The revoked device's open terminals end now, not at the next look at the file.
    call.state->device_watch->recheck_now();
    Json answer = Json::object();
    answer["ok"] = std::get<Json>(std::move(removed));
    co_return plain(std::move(answer));
}

awaitable<ApiRouteResult> route_fs_download(ApiCall& call) {
    auto download_op = fs_download(call.state, call.request, call.stream);
    const WriteOutcome written = co_await std::move(download_op);
    if (!written.written) co_return ApiOwnAnswer{ApiConnectionFailure{}};
    co_return ApiOwnAnswer{ApiAnswered{written.keep_alive}};
}

awaitable<ApiRouteResult> route_fs_request(ApiCall& call) {
    auto request_op = fs_request(server_files_context(*call.state), call.request.path, call.body);
    auto answer = co_await std::move(request_op);
    if (answer) co_return plain(answer.release_value());
    FileError failure = answer.release_error();
    if (failure.status == kUnknownFsPathStatus) co_return bad_request(std::move(failure.message));
    co_return ApiError::failed(std::move(failure.message), std::move(failure.detail));
}

awaitable<ApiRouteResult> route_agent_commands(ApiCall& call) {
    const QueryMap& query = call.request.query;
    auto answer_op = agent_slash_commands(query_param_or(query, "pane", ""), query_param_or(query, "agent", ""),
                                          call.state->tavro, server_agent_commands_cache(*call.state));
    Json answer = co_await std::move(answer_op);
    co_return ok_form(std::move(answer));
}

// ---- Push registrations and notification choices ----

awaitable<ApiRouteResult> route_push(ApiCall& call) {
    auto op = push_test_and_registration(call.request.path, api_device_id(call.device), call.body, call.state->store,
                                         false);
    PushRouteResult result = co_await std::move(op);
    if (!result.handled) co_return ApiDeclined{};
    if (result.status != 200) co_return status_form(result.status, std::move(result.error));
    co_return plain(std::move(result.answer));
}

awaitable<ApiRouteResult> route_notify_get(ApiCall& call) {
    Json agents = Json::array();
    if (tavro_available(call.state->tavro)) {
        auto listing = tavro_agent_list(call.state->tavro);
        auto listed = co_await std::move(listing);
        if (listed) agents = listed.release_value();  // a failed listing shows no agent kinds
    }
    auto read_op = store_call(*call.state, [id = api_device_id(call.device)](StateStore& store) {
        return device_notify_prefs(store, id);
    });
    auto prefs = co_await std::move(read_op);
    if (auto* failed = std::get_if<ApiError>(&prefs)) co_return std::move(*failed);
    Json result = Json::object();
    result["prefs"] = std::get<Json>(std::move(prefs));
    result["agents"] = pane_agent_names(agents);
    result["push"] = true;
    co_return ok_form(std::move(result));
}

awaitable<ApiRouteResult> route_notify_set(ApiCall& call) {
    auto stored_op = store_call(
        *call.state, [id = api_device_id(call.device), prefs = json_body_get(call.body, "prefs")](
                         StateStore& store) -> Result<Json> {
            std::optional<Json> stored = TRY(set_device_notify(store, id, prefs));
            return stored ? std::move(*stored) : Json();  // null: the device is gone
        });
    auto stored = co_await std::move(stored_op);
    if (auto* failed = std::get_if<ApiError>(&stored)) co_return std::move(*failed);
    Json prefs = std::get<Json>(std::move(stored));
    if (prefs.is_null()) co_return status_form(403, "this device is no longer paired");
    Json result = Json::object();
    result["prefs"] = std::move(prefs);
    co_return ok_form(std::move(result));
}

// The order decides the prefix cases: POST /api/fs/download reaches the /api/fs/ prefix (an
// unknown path there), GET /api/fs/download is the download. A null handler marks a route
// whose subsystem comes later; until then it is not handled, like an unknown path.
constexpr ApiMethod GET = ApiMethod::Get;
constexpr ApiMethod POST = ApiMethod::Post;
const std::array<ApiRoute, 27> kRoutes = {{
    {"/api/tree", GET, false, route_tree},
    {"/api/keys", POST, false, route_keys},
    {"/api/text", POST, false, route_text},
    {"/api/state", GET, false, route_state},
    {"/api/agents", GET, false, route_agents},
    {"/api/pane/text", POST, false, route_pane_text},
    {"/api/pane/read", GET, false, route_pane_read},
    {"/api/focus", POST, false, route_focus},
    {"/api/tui/do", POST, false, route_tui_do},
    {"/api/upload", POST, false, route_upload},
    {"/api/core/do", POST, false, route_core_do},
    {"/api/tui/state", GET, false, route_tui_state},
    {"/api/pane/zoom", POST, false, route_pane_zoom},
    {"/api/core/state", GET, false, route_core_state},
    {"/api/pane/focus", POST, false, route_pane_focus},
    {"/api/tui/history", GET, false, route_tui_history},
    {"/api/agent/kinds", GET, false, route_agent_kinds},
    {"/api/fs/download", GET, false, route_fs_download},
    {"/api/upload/limit", POST, false, route_upload_limit},
    {"/api/tui/transcript", GET, false, route_tui_transcript},
    {"/api/fs/", POST, true, route_fs_request},
    {"/api/agent/commands", GET, false, route_agent_commands},
    {"/api/devices", GET, false, route_devices},
    {"/api/push/", POST, true, route_push},  // may decline: matching goes on
    {"/api/notify/get", GET, false, route_notify_get},
    {"/api/notify/set", POST, false, route_notify_set},
    {"/api/devices/revoke", POST, false, route_devices_revoke},
}};

}  // namespace

std::span<const ApiRoute> api_route_table() { return kRoutes; }

awaitable<Sent> send_json_ok(const ServerState& state, ByteStream& stream, const Json& value) {
    auto sent_op = write_json_response(state.tls, stream, value, 200);
    const Sent sent = co_await std::move(sent_op);
    co_return sent;
}

}  // namespace vesk
