// API requests through the relay: the "api" control message runs through the relay API
// dispatcher and is answered with one "api_res" control message, within the relay's limit for
// one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "async/async.h"
#include "base/json.h"
#include "base/result.h"
#include "relay/state.h"

namespace vesk {

// The largest relay message (an "f" envelope) an answer may become, in characters.
inline constexpr std::size_t kRelayAnswerMaxChars = 122'880;
inline constexpr std::uint16_t kAnswerTooLargeStatus = 413;

// The characters of the "f" message that carries a plaintext of `plaintext_bytes`: the sealed
// frame (24 bytes more) in base64, and 16 characters of envelope.
std::size_t relay_envelope_chars(std::size_t plaintext_bytes);

// Runs the request through ctx.api_dispatcher and sends its answer. Every outcome becomes an
// answer; one that would not fit in kRelayAnswerMaxChars becomes a 413 answer and a log line.
awaitable<void> relay_api_proxy(RelayBridgeContext& ctx, const Json& request);

// The "api_res" plaintext for a request id and status with the body; the answer that replaces
// one too large to send, when it would exceed kRelayAnswerMaxChars (`path` names it in the log).
std::string relay_api_answer_bytes(RelayBridgeContext& ctx, const Json& id, std::uint16_t status, const Json& body,
                                   std::string_view path);

}  // namespace vesk
