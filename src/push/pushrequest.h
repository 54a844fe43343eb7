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
#include "push/pushstatus.h"

namespace vesk {

inline constexpr auto kPushRequestDeadline = std::chrono::seconds(10);
inline constexpr std::size_t kPushReadBufferBytes = 8'192;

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

awaitable<PushOutcome> push_request(PushTarget target, std::string kind, std::string ct, std::string collapse,
                                    const Clock& clock = real_clock());

}  // namespace vesk
