// One attempt of a relay bridge: dial the relay with the credential, join as host under the
// device's pair id, run the session to its end, and close the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "async/async.h"
#include "relay/session.h"
#include "relay/state.h"

namespace vesk {

// The connect phase, and anew the reading of the relay's answer, must finish within this.
inline constexpr auto kRelayConnectLimit = std::chrono::seconds(20);
inline constexpr std::uint16_t kWsCloseNormalCode = 1000;

// How one attempt ended.
struct SessionOutcome {
    enum class Kind : std::uint8_t {
        Ended,               // joined, and the session ended without an error
        FailedBeforeAccept,  // the upgrade did not succeed (text)
        FailedAfterAccept,   // accepted, then the join or the session failed (text)
        CredentialRejected,  // refused with 401 or 403 (status and text)
    };
    Kind kind = Kind::Ended;
    std::string text;
    std::uint16_t status = 0;
};

// The compact join message: {"t":"join","role":"host","pair":<pair id>}.
std::string relay_join_message(std::string_view pair_id);

// Clears the credential-rejection mark after an accepted upgrade: both flags down, and
// relay-status.json deleted when either was up.
void clear_rejection_mark(RelayStatusRecorder& recorder);

// The whole attempt. Cancelled while a connection stands, it ends what the session left and
// closes the connection without a Close frame.
awaitable<SessionOutcome> relay_dial(std::shared_ptr<RelayBridgeContext> ctx,
                                     PlaintextHandler dispatch = relay_control_dispatch);

}  // namespace vesk
