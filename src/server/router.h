// One parsed request that is not a WebSocket upgrade, sent one of three ways: pairing,
// the authenticated API, or a file of the embedded web client. Exactly one answer is written.
#pragma once

#include <string>

#include "async/async.h"
#include "gateway/auth.h"
#include "gateway/serverstate.h"
#include "net/bytestream.h"
#include "net/httpparse.h"

namespace vesk {

inline constexpr auto kPairRateWindow = std::chrono::seconds(60);
inline constexpr std::size_t kPairRateMaxAttempts = 10;
inline constexpr std::int64_t kTokenCookieMaxAgeSeconds = 31536000;

struct RouteOutcome {
    enum class Kind { carry_on, closed, error };
    Kind kind = Kind::carry_on;
    bool keep_alive = true;  // carry_on only
    std::string error;       // error only: logged as "connection error: {}"

    static RouteOutcome carry_on_with(bool keep_alive) { return {Kind::carry_on, keep_alive, {}}; }
    static RouteOutcome closed_now() { return {Kind::closed, false, {}}; }
    static RouteOutcome failed(std::string text) { return {Kind::error, false, std::move(text)}; }
};

// The request and the stream must outlive the wait. An answer to HEAD carries the head that
// a GET would get, Content-Length included, and no body.
awaitable<RouteOutcome> route_request(ServerStatePtr state, const HttpRequest& request,
                                      ByteStream& stream);

}  // namespace vesk
