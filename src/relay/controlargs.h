// How the relay session reads the fields of the phone's control messages: the integer fields
// of "open", "resize" and "scroll" as Python's int() takes them, the sid and sizes of the
// attached streams, and which "api" requests are agent starts or long polls. Pure.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace vesk {

// Sizes of "sattach" and "sresize": a JSON integer in this range, else the default.
inline constexpr std::int64_t kStreamDimMin = 2;
inline constexpr std::int64_t kStreamDimMax = 500;

// Python's int() of message[key]: `fallback` when the key is absent; Python's error text for
// a value that int() refuses.
Result<std::int64_t> control_int_arg(const Json& message, std::string_view key, std::int64_t fallback);

// A stream's sid: a JSON integer from 1 to 65535, else 0 (no stream). `value` may be null.
std::uint16_t sid_arg(const Json* value);
// A JSON integer from kStreamDimMin to kStreamDimMax, else `fallback`. `value` may be null.
std::int64_t stream_dim_arg(const Json* value, std::int64_t fallback);

// An agent start: path "/api/tui/do", body an object whose "command" is "agent.new".
bool is_agent_start_request(const Json& message);
// A long poll: path "/api/tui/state", "/api/tui/transcript" or "/api/core/state", body an
// object whose "wait" gives a wait_duration.
bool is_longpoll_request(const Json& message);

}  // namespace vesk
