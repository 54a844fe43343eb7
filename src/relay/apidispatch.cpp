#include "relay/apidispatch.h"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "relay/apiroutes.h"
#include "relay/state.h"

namespace vesk {

namespace {

// Marked as the phone's input before anything else; "/api/tui/do" and "/api/core/do" mark it
// first thing in their own routes.
constexpr std::array<std::string_view, 5> kInputPaths = {"/api/keys", "/api/text", "/api/focus", "/api/pane/zoom",
                                                         "/api/pane/focus"};
constexpr std::string_view kFilesPrefix = "/api/fs/";

struct RouteEntry {
    std::string_view path;
    RelayRoute route;
};

// Exact, case-sensitive paths; every path under kFilesPrefix (the download's included) goes to
// the file requests. "/api/devices" and "/api/devices/revoke" are the direct road's only.
const std::array<RouteEntry, 25> kRoutes = {{
    {"/api/tree", relay_tree},
    {"/api/keys", relay_keys},
    {"/api/text", relay_text},
    {"/api/state", relay_state},
    {"/api/focus", relay_focus},
    {"/api/agents", relay_agents},
    {"/api/tui/do", relay_tui_do},
    {"/api/upload", relay_upload},
    {"/api/core/do", relay_core_do},
    {"/api/pane/text", relay_pane_text},
    {"/api/pane/read", relay_pane_read},
    {"/api/push/test", relay_push},
    {"/api/push/register", relay_push},
    {"/api/push/unregister", relay_push},
    {"/api/tui/state", relay_tui_state},
    {"/api/pane/zoom", relay_pane_zoom},
    {"/api/pane/focus", relay_pane_focus},
    {"/api/notify/get", relay_notify_get},
    {"/api/notify/set", relay_notify_set},
    {"/api/core/state", relay_core_state},
    {"/api/tui/history", relay_tui_history},
    {"/api/agent/kinds", relay_agent_kinds},
    {"/api/upload/limit", relay_upload_limit},
    {"/api/tui/transcript", relay_tui_transcript},
    {"/api/agent/commands", relay_agent_commands},
}};

RelayRoute route_of(std::string_view path) {
    for (const RouteEntry& entry : kRoutes) {
        if (entry.path == path) return entry.route;
    }
    if (path.starts_with(kFilesPrefix)) return relay_fs;
    return nullptr;
}

bool is_input_path(std::string_view path) {
    for (std::string_view input : kInputPaths) {
        if (input == path) return true;
    }
    return false;
}

}  // namespace

awaitable<RelayApiAnswer> dispatch_relay_api_request(RelayBridgeContext& ctx, std::string path, const Json& body) {
    // A device revoked while its bridge still runs is refused on every route, before its
    // request counts as input.
    if (auto gone = check_device_still_paired(ctx)) {
        if (gone->status == 0) co_return ApiError::internal(std::move(gone->text));
        co_return ApiError::with_status(gone->status, std::move(gone->text));
    }
    if (is_input_path(path)) mark_relay_user_input(ctx);
    const RelayRoute route = route_of(path);
    if (!route) co_return ApiError::failed("unknown path " + path, nullptr);
    RelayRequest request{ctx, ctx.tavro, path, body};
    auto running = route(request);
    RelayApiAnswer answer = co_await std::move(running);
    co_return answer;
}

}  // namespace vesk
