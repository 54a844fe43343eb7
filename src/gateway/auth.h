// Who is asking: the bearer token or the `vesk_token` cookie of a request matched against
// the paired devices, and the origin test that keeps other sites' pages out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/async.h"
#include "base/json.h"
#include "base/result.h"
#include "gateway/serverstate.h"
#include "net/httpparse.h"

namespace vesk {

inline constexpr std::string_view kTokenCookieName = "vesk_token";

// "{}({})": the error's type name and Python's repr of its message.
std::string state_error_text(const Error& error);

// `text` without its first `n` characters (code points); "" when it has no more than n.
std::string slice_chars_from(std::string_view text, std::size_t n);

// The token a request offers, first non-empty source winning: the `vesk_token` cookie, a
// "Bearer" authorization header, the `token` query value. "" when there is none.
std::string request_token(const HttpRequest& request);

struct AuthNoDevice {};
struct AuthStoreError {
    std::string text;  // state_error_text
};
// The device record (a JSON object) on success, as record_device_seen left it.
//
// Every call re-reads the state file under the store's lock, so a device added or removed by
// another process counts from the next request on; that work runs on the blocking pool, never
// on the async workers. The parse is skipped while the file keeps the size, times and
// identity of the last reading and the store's memory is still what that reading left. A
// reading counts only when the file was last changed kStampSettleTime or more before it: file
// times are coarse, so a file changed just before could change again with the same time.
inline constexpr auto kStampSettleTime = std::chrono::seconds(2);
using AuthResult = std::variant<std::shared_ptr<const Json>, AuthNoDevice, AuthStoreError>;
// The request is read before this returns; it need not outlive the wait.
awaitable<AuthResult> authenticate_request(ServerStatePtr state, const HttpRequest& request);

// The first device of a state document whose `hash` is `digest` (compared in constant time),
// or null. The first one decides, expired or not: an expired device is not accepted.
const Json* device_with_hash(const Json& data, std::string_view digest);
// A device's `expires` when it is a number, else 0 (which refuses it).
double device_expires(const Json& device);

// True when the Origin header is absent or names the Host.
bool same_origin(const HeaderList& headers);

}  // namespace vesk
