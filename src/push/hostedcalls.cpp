#include "push/hostedcalls.h"

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "push/hostedclient.h"

namespace vesk {

namespace {

// A revocation, or the unexpected status in words.
template <class Answer>
Answer judged_refusal(const HostedRelayReply& reply) {
    if (auto notice = hosted_relay_error(reply)) return HostedRevoked{*notice};
    return HostedCallFailed{http_error_message(HttpAnswer{reply.status, reply.body})};
}

}  // namespace

awaitable<HostedStatusAnswer> fetch_hosted_relay_status(std::string base_url, std::string credential,
                                                        const Clock& clock) {
    auto op = hosted_relay_request("GET", std::move(base_url), std::string(kHostSelfPath), std::move(credential),
                                   clock);
    auto reply = co_await std::move(op);
    if (!reply) co_return HostedCallFailed{reply.error().text()};
    if (reply->status == 200) {
        auto parsed = parse_json(reply->body);
        if (!parsed) co_return HostedCallFailed{"its answer is not JSON"};
        co_return HostedRegistered{parsed.release_value()};
    }
    if (reply->status == 401) co_return HostedCredentialRejected{};
    co_return judged_refusal<HostedStatusAnswer>(*reply);
}

awaitable<HostedDeleteAnswer> delete_hosted_relay_registration(std::string base_url, std::string credential,
                                                               const Clock& clock) {
    auto op = hosted_relay_request("DELETE", std::move(base_url), std::string(kHostSelfPath),
                                   std::move(credential), clock);
    auto reply = co_await std::move(op);
    if (!reply) co_return HostedCallFailed{reply.error().text()};
    if (reply->status == 200 || reply->status == 204) co_return HostedDeleted{};
    if (reply->status == 401) co_return HostedCredentialRejected{};
    co_return judged_refusal<HostedDeleteAnswer>(*reply);
}

}  // namespace vesk
