// The authenticated JSON API of the direct gateway: one dispatcher over the route table.
// It writes the whole answer itself, or reports an outcome that the router answers.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "async/async.h"
#include "base/json.h"
#include "gateway/serverstate.h"
#include "net/bytestream.h"
#include "net/httpparse.h"

namespace vesk {

struct ApiAnswered {
    bool keep_alive = true;
};
struct ApiNotFound {};
struct ApiBadRequest {
    std::string text;
};
// A handler's failure record (a failed tavro call, a refused file request), answered 502
// with {"error": message, "detail": detail}.
struct ApiTavroFailure {
    std::string message;
    std::shared_ptr<const Json> detail;  // never null
};
// The connection itself failed: a write that did not go out (`error` empty), or an error
// text that the connection loop logs as "connection error: {}".
struct ApiConnectionFailure {
    std::string error;
};
using ApiOutcome =
    std::variant<ApiAnswered, ApiNotFound, ApiBadRequest, ApiTavroFailure, ApiConnectionFailure>;

awaitable<ApiOutcome> dispatch_api_request(ServerStatePtr state, const HttpRequest& request,
                                           ByteStream& stream, const Json& device);

}  // namespace vesk
