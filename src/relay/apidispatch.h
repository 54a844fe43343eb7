// The relay road's /api dispatcher: one API request of a relay-paired phone (a path and one
// JSON arguments value) in, an answer value or a failure out, with the same handlers as the
// direct road. The bridge context holds the dispatcher as one function, so the proxy never
// names it; the routes are in relay/apiroutes.h.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "async/async.h"
#include "base/json.h"
#include "base/valueor.h"
#include "gateway/apierror.h"

namespace vesk {

struct RelayBridgeContext;

// The answer value (never null), or the failure, which the proxy answers with its status:
// BadRequest 400, Failed 502 with its detail unless null, Internal 500, Status its own.
using RelayApiAnswer = ValueOr<std::shared_ptr<const Json>, ApiError>;

// `body` stays alive until the answer is there.
using RelayApiDispatcher =
    std::function<awaitable<RelayApiAnswer>(RelayBridgeContext&, std::string path, const Json& body)>;

// The dispatch, in order: the device must still be in the state file (403 "this device is no
// longer paired"; a state file that cannot be read, 500 with its text); the input paths
// ("/api/keys", "/api/text", "/api/focus", "/api/pane/zoom", "/api/pane/focus", and in their
// own steps "/api/tui/do" and "/api/core/do") mark the phone's input before any argument is
// read; then the route of the exact path, else a path of 8 bytes or more under "/api/fs/" goes
// to the file requests, else the failure "unknown path <path>" (502, no detail).
awaitable<RelayApiAnswer> dispatch_relay_api_request(RelayBridgeContext& ctx, std::string path, const Json& body);

}  // namespace vesk
