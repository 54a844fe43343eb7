// The HTTPS client of the hosted relay service: one hand-written HTTP/1.1 request on a fresh
// TLS connection, the whole answer read into memory. It never retries.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "async/async.h"
#include "async/clock.h"
#include "base/result.h"
#include "push/hostedrelay.h"
#include "push/httpreply.h"

namespace vesk {

inline constexpr auto kHostedRequestDeadline = std::chrono::seconds(20);  // the whole exchange
inline constexpr std::size_t kHostedReadPieceBytes = 8'192;
inline constexpr std::string_view kProgramUserAgent = "vesk/1.9.0";

// The request bytes: "<method> <url path><api path> HTTP/1.1", Host (port unless 443), the
// Authorization line when a credential is given, "Content-Length: 0" unless the method is GET,
// then Accept, User-Agent and "Connection: close". No body.
std::string hosted_request_text(std::string_view method, const ParsedUrl& base, std::string_view api_path,
                                const std::optional<std::string>& credential);

// The answer of `method` on the base URL's `api_path`, or the failure as the error's text:
// "it did not answer in time", the texts of validate_push_url and "url must be https", "the
// stored credential is malformed" (checked before any connection), "cannot reach it (...)",
// "bad host name (...)", the TLS configuration's text, "TLS failed (...)", "sending failed
// (...)", "reading the answer failed (...)", "its answer is too long" and the texts of
// parse_http_reply. Any HTTP status is an answer.
awaitable<Result<HostedRelayReply>> hosted_relay_request(std::string method, std::string base_url,
                                                         std::string api_path,
                                                         std::optional<std::string> credential,
                                                         const Clock& clock = real_clock());

}  // namespace vesk
