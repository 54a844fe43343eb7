// The status and deletion calls of the hosted relay API (GET and DELETE /v1/hosts/self), and
// how their answers read. Every problem becomes CallFailed with a text; they never fail
// otherwise.
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>  // HostedRegistered holds a value; included by the two hosted commands only

#include "async/async.h"
#include "async/clock.h"
#include "base/json.h"
#include "push/hostedtext.h"

namespace vesk {

inline constexpr std::string_view kHostsPath = "/v1/hosts";
inline constexpr std::string_view kHostSelfPath = "/v1/hosts/self";

struct HostedRegistered {
    Json answer;  // any JSON value
};
struct HostedDeleted {};
struct HostedCredentialRejected {};  // 401
struct HostedRevoked {
    RevokedNotice notice;
};
struct HostedCallFailed {
    std::string text;
};

using HostedStatusAnswer = std::variant<HostedRegistered, HostedCredentialRejected, HostedRevoked, HostedCallFailed>;
using HostedDeleteAnswer = std::variant<HostedDeleted, HostedCredentialRejected, HostedRevoked, HostedCallFailed>;

awaitable<HostedStatusAnswer> fetch_hosted_relay_status(std::string base_url, std::string credential,
                                                        const Clock& clock = real_clock());
awaitable<HostedDeleteAnswer> delete_hosted_relay_registration(std::string base_url, std::string credential,
                                                               const Clock& clock = real_clock());

}  // namespace vesk
