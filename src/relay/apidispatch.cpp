#include "relay/apidispatch.h"

namespace vesk {

awaitable<RelayApiAnswer> dispatch_relay_api_request(RelayBridgeContext&, std::string path, const Json&) {
    co_return RelayApiAnswer::failed(RelayApiFailure::tavro_call("unknown path " + path, nullptr));
}

}  // namespace vesk
