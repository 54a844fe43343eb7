// Placeholder dispatcher: every authenticated API path is unknown until the route table
// arrives in this file. The router answers ApiNotFound with 404 {"error": "not found"}.
#include "apidispatch.h"

namespace vesk {

awaitable<ApiOutcome> dispatch_api_request(ServerStatePtr /*state*/, const HttpRequest& /*request*/,
                                           ByteStream& /*stream*/, const Json& /*device*/) {
    co_return ApiNotFound{};
}

}  // namespace vesk
