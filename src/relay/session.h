// One relay WebSocket session of one relay-paired device, from the join to its end: the
// relay's notices, the keep-alive, the hello/confirm handshake with the phone, the sealed
// frames opened in order and handed on, and the phone's last-seen time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/async.h"
#include "net/wsconn.h"
#include "relay/channel.h"
#include "relay/control.h"
#include "relay/state.h"

namespace vesk {

// The loop waits this long for a relay message before it looks at the lost-frame and
// keep-alive checks (a tick).
inline constexpr auto kRelayTick = std::chrono::seconds(1);
inline constexpr double kRelayKeepAliveIdle = 60.0;  // seconds of silence before the ping
inline constexpr std::size_t kMaxPendingChannels = 3;
// Messages read ahead of the loop; the reader waits for room beyond it.
inline constexpr std::size_t kIncomingMessagesBound = 64;
// A relay message larger than this ends reading ("message too large").
inline constexpr std::size_t kRelayMaxMessageBytes = 1'048'576;
inline constexpr double kLastSeenSaveInterval = 60.0;  // seconds

// What the loop hands each opened plaintext to, one at a time and awaited; an error text ends
// the session.
using PlaintextHandler = std::function<awaitable<std::optional<std::string>>(RelayBridgeContext&, std::string)>;

// Runs the session on an accepted, joined connection until it ends: none (ended: the relay
// closed, or sent "$error") or the error text. Run it on the connection's strand.
awaitable<std::optional<std::string>> relay_session_loop(RelayBridgeContext& ctx, WsConnectionPtr conn,
                                                         PlaintextHandler dispatch = relay_control_dispatch);

// Saves the phone's last_seen (by device id, on the blocking pool, in a task of its own that
// the session does not wait for) when a confirmed channel stands and the last save is
// kLastSeenSaveInterval old; logs a failure.
awaitable<void> save_phone_last_seen(RelayBridgeContext& ctx);

// The channel at that index, removed (the later ones move up); none without an index.
std::optional<SealedChannel> take_pending_channel(std::optional<std::size_t> index,
                                                  std::vector<SealedChannel>& pending);
void clear_pending_channels(std::vector<SealedChannel>& pending);

// Monotonic seconds since a process-wide start instant taken on first use: the clock of the
// channels the loop makes.
double channel_clock_seconds();
ChannelClock channel_clock();

}  // namespace vesk
