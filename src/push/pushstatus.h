// What the push service's answer to one notification means: its status line, read as far as
// kPushStatusLineMaxBytes, and the outcome it gives. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace vesk {

inline constexpr std::size_t kPushStatusLineMaxBytes = 1'024;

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

// The first line of what was read (at most kPushStatusLineMaxBytes), through its line feed
// when there is one; "stream did not contain valid UTF-8" for a line that is not UTF-8.
Result<std::string> push_status_line(std::string_view gathered);

// The outcome of a status line (at most its first kPushStatusLineMaxBytes bytes).
PushOutcome push_outcome_of_line(std::string_view line);

}  // namespace vesk
