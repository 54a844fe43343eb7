// The relay connection behind the RelayLink that senders use, and the writers every sender of
// relay messages goes through: a write with a deadline, and the session loop's plain texts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "async/async.h"
#include "net/wsconn.h"
#include "relay/output.h"
#include "relay/state.h"

namespace vesk {

// A write to the relay that has not finished by then closes the link.
inline constexpr auto kRelayWriteDeadline = std::chrono::seconds(10);

// The client connection as a RelayLink: send_text is ws_send_text, close is ws_abort.
std::shared_ptr<RelayLink> ws_relay_link(WsConnectionPtr conn);

// Starts the link's send_text and waits for it at most kRelayWriteDeadline, on the bridge's
// clock; its outcome is not looked at. Past the deadline it logs "relay <pair>: a write did
// not finish in 10s; reconnecting" and closes the link.
awaitable<void> send_with_deadline(std::shared_ptr<RelayLink> link, std::string text,
                                   RelayBridgeContext& ctx);

// Takes send_gate; writes the text with send_with_deadline when a link is installed; nothing
// without one.
awaitable<void> send_relay_text(RelayBridgeContext& ctx, std::string text);

}  // namespace vesk
