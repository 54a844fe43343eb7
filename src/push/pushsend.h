// Delivery of push notifications: the payload of one event, sealed with the device's key so
// that only the phone can read it, posted through push_request, the outcome logged, and a
// registration that the push service reports as ended forgotten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "base/result.h"
#include "push/pushreg.h"
#include "push/pushrequest.h"
#include "state/hostcontext.h"

namespace vesk {

inline constexpr std::size_t kPushMessageBudget = 200;       // characters of `m` at first
inline constexpr std::size_t kPushPayloadMaxBytes = 2'221;   // keeps `ct` within 3,000 characters
inline constexpr std::size_t kPushTextChars = 64;            // h, p, pane
inline constexpr std::size_t kPushAgentChars = 32;           // a
inline constexpr std::size_t kCollapsePaneChars = 59;        // after "pane-"
inline constexpr unsigned char kSealVersion = 1;

// One notification's content.
struct PushEvent {
    std::string h;     // the name under which the phone shows this host
    std::string p;     // where the pane lives
    std::string a;     // the pane's agent
    std::string k;     // "blocked" or "done"
    std::string m;     // the message
    std::string pane;  // the pane id
    std::int64_t t = 0;  // Unix seconds
};

// Compact JSON of {h, p, a, k, m, pane, t}, texts cut; the message budget halves while the
// payload exceeds kPushPayloadMaxBytes.
std::string push_payload_json(const PushEvent& event);
// base64url (no padding) of 0x01, the nonce, and ChaCha20-Poly1305 of the payload.
Result<std::string> seal_push_payload(std::string_view key, std::string_view nonce, std::string_view associated_data,
                                      std::string_view payload);
// "pane-" and the pane id's [A-Za-z0-9_-] characters (at most 59), or "pane-0".
std::string collapse_key(std::string_view pane);
// The payload of the event sealed for the device, with a fresh nonce.
Result<std::string> sealed_event(const PushDevice& device, const PushEvent& event);

// The state store and the log line printer a send task works with.
struct PushSendSink {
    std::shared_ptr<SharedStateStore> store;
    HostLog log;
};

// Logs the outcome and forgets a Gone registration (only while the device still holds it);
// whether the device's remaining events are to be dropped.
awaitable<bool> handle_push_outcome(PushSendSink sink, std::string device_id, std::string registration_id,
                                    PushOutcome outcome);

// The events of one device, one after the other.
awaitable<void> send_push_task(PushDevice device, std::vector<PushEvent> events, PushSendSink sink);

}  // namespace vesk
