// Who is asking: the bearer token or the `vesk_token` cookie of a request matched against
// the paired devices, and the origin test that keeps other sites' pages out.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "async.h"
#include "httpparse.h"
#include "json.h"
#include "result.h"
#include "serverstate.h"

namespace vesk {

// "{}({})": the error's type name and Python's repr of its message.
std::string state_error_text(const Error& error);

struct AuthNoDevice {};
struct AuthStoreError {
    std::string text;  // state_error_text
};
// The device record (a JSON object) on success. The state file's work runs on the blocking
// pool, never on the async workers.
using AuthResult = std::variant<std::shared_ptr<const Json>, AuthNoDevice, AuthStoreError>;
awaitable<AuthResult> authenticate_request(ServerStatePtr state, const HttpRequest& request);

// True when the Origin header is absent or names the Host.
bool same_origin(const HeaderList& headers);

}  // namespace vesk
