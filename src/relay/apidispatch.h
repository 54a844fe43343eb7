// What the relay tunnel asks of the relay API dispatcher: one API request (a path and one JSON
// arguments object) in, an answer value or a failure out. The bridge context holds the
// dispatcher as one function, so the proxy never names it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "async/async.h"
#include "base/json.h"

namespace vesk {

struct RelayBridgeContext;

// How a relayed API request fails; the proxy answers the kinds with the status given, with
// 502 and with 500.
struct RelayApiFailure {
    enum class Kind : std::uint8_t { status, tavro, message };
    Kind kind = Kind::message;
    std::uint16_t status = 0;  // status kind only
    std::string message;
    std::shared_ptr<const Json> detail;  // tavro kind: the call's parsed data; null for none

    static RelayApiFailure with_status(std::uint16_t status, std::string message) {
        return {Kind::status, status, std::move(message), nullptr};
    }
    static RelayApiFailure tavro_call(std::string message, std::shared_ptr<const Json> detail) {
        return {Kind::tavro, 0, std::move(message), std::move(detail)};
    }
    static RelayApiFailure text(std::string message) { return {Kind::message, 0, std::move(message), nullptr}; }
};

// The answer value, or (without one) the failure.
struct RelayApiAnswer {
    std::shared_ptr<const Json> value;
    RelayApiFailure failure;

    static RelayApiAnswer answer(std::shared_ptr<const Json> value) { return {std::move(value), {}}; }
    static RelayApiAnswer failed(RelayApiFailure failure) { return {nullptr, std::move(failure)}; }
};

// `body` stays alive until the answer is there.
using RelayApiDispatcher =
    std::function<awaitable<RelayApiAnswer>(RelayBridgeContext&, std::string path, const Json& body)>;

// The dispatcher of this build: every path is unknown, a failed call "unknown path <path>"
// without detail (answered with 502).
awaitable<RelayApiAnswer> dispatch_relay_api_request(RelayBridgeContext& ctx, std::string path, const Json& body);

}  // namespace vesk
