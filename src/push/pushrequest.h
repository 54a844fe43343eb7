// One sealed notification posted to the push service named in a device's registration, over
// a fresh TLS connection; only the answer's status line is read. Every problem is an outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "async/async.h"
#include "async/clock.h"

namespace vesk {

inline constexpr auto kPushRequestDeadline = std::chrono::seconds(10);
inline constexpr std::size_t kPushStatusLineMaxBytes = 1'024;
inline constexpr std::size_t kPushReadBufferBytes = 8'192;

struct PushDelivered {};
struct PushGone {  // 401, 410 or 503: the registration is no longer valid
    std::uint16_t status = 0;
};
struct PushRejected {  // any other status
    std::string text;
};
struct PushFailed {  // the exchange did not complete
    std::string text;
};
using PushOutcome = std::variant<PushDelivered, PushGone, PushRejected, PushFailed>;

// Where a notification goes and with what right.
struct PushTarget {
    std::string url;
    std::string registration_id;
    std::string secret;
};

// The request bytes (the URL must have passed validate_push_url): POST <path>/v1/registrations/
// <id>/notifications with Host, the bearer secret, a JSON body {"kind","ct","collapse"}.
std::string push_request_text(const PushTarget& target, std::string_view host, std::string_view url_path,
                              std::string_view kind, std::string_view ct, std::string_view collapse);

// The outcome of a status line (at most its first kPushStatusLineMaxBytes bytes).
PushOutcome push_outcome_of_line(std::string_view line);

awaitable<PushOutcome> push_request(PushTarget target, std::string kind, std::string ct, std::string collapse,
                                    const Clock& clock = real_clock());

}  // namespace vesk
