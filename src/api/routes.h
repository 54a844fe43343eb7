// The route table of the direct gateway's /api dispatcher: every route in the order in which
// they are tried, with its method, its handler, and the shapes a handler's result can take.
// The dispatcher (dispatch.cpp) walks the table and answers; the handlers never write an
// answer themselves, except a download that writes its own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "api/dispatch.h"
#include "async/async.h"
#include "base/json.h"
#include "gateway/apierror.h"
#include "gateway/serverstate.h"
#include "net/bytestream.h"
#include "net/httpparse.h"
#include "net/httpresponse.h"

namespace vesk {

inline constexpr std::size_t kApiKeysPerRequest = 16;     // later keys are dropped
inline constexpr std::int64_t kPaneReadDefaultLines = 40;
inline constexpr std::int64_t kPaneReadMaxLines = 400;    // larger counts are clamped
inline constexpr std::int64_t kPaneTextLines = 400;

// Templates only so this header can keep to json_fwd.hpp; use ApiCall and ApiReply.
template <typename J = Json>
struct BasicApiCall {
    ServerStatePtr state;
    const HttpRequest& request;
    ByteStream& stream;
    const J& device;
    J body;  // POST routes: the body object ({} for a bad body); GET routes: {}
};
using ApiCall = BasicApiCall<>;

// An answer for the dispatcher to write: {"error": ...} forms carry their status.
template <typename J = Json>
struct BasicApiReply {
    J body;
    std::uint16_t status = 200;
};
using ApiReply = BasicApiReply<>;
// The handler does not serve this path; matching goes on with the next routes.
struct ApiDeclined {};
// The handler wrote the whole answer itself; this is the dispatch's outcome.
struct ApiOwnAnswer {
    ApiOutcome outcome;
};
using ApiRouteResult = std::variant<ApiReply, ApiError, ApiDeclined, ApiOwnAnswer>;
using ApiHandler = awaitable<ApiRouteResult> (*)(ApiCall& call);

enum class ApiMethod { Get, Post };

struct ApiRoute {
    std::string_view path;
    ApiMethod method;
    bool prefix;         // the path and anything after it
    ApiHandler handler;  // null: its subsystem is not there yet, the route is not handled
};

// Every route, in the order they are tried: paths compared byte for byte, methods exactly.
std::span<const ApiRoute> api_route_table();

// Writes `value` as the answer with status 200.
awaitable<Sent> send_json_ok(const ServerState& state, ByteStream& stream, const Json& value);

}  // namespace vesk
