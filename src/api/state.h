// GET /api/state: the phone's overview of the host (computer and user, tavro and its core
// daemon, running sessions and agents, the calling device, what this gateway offers).
#pragma once

#include <string_view>
#include <vector>

#include "async/async.h"
#include "base/json.h"
#include "gateway/serverstate.h"

namespace vesk {

inline constexpr std::string_view kGatewayVersion = "1.9.0";

// The gateway's feature names, always these 13 in this order.
const std::vector<std::string_view>& feature_list();
// A JSON array of the texts, in order.
Json str_list_to_json(const std::vector<std::string_view>& texts);

// {"host", "user", "tavro", "core", "tavro_error", "sessions", "agents", "device",
// "terminals", "tls", "features", "version", "upload_max_bytes", "upload_max_fixed"}, in this
// order. tavro's sessions and then its agents are read one after the other; a failed call
// leaves both lists empty and puts its message in "tavro_error". Never fails. Only the "id"
// and "name" of `device` are read, before the first wait.
awaitable<Json> api_state(ServerStatePtr state, const Json& device);

}  // namespace vesk
