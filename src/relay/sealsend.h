// The one road by which sealed messages leave a relay session (the handshake's confirmation
// aside): seal on the confirmed channel under `send_gate`, write with the write deadline. And
// the pacing that all output senders of a session share.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "async/async.h"
#include "base/json.h"
#include "relay/state.h"

namespace vesk {

// Plaintext kinds of the terminals' bytes, input and output alike: the main terminal, and one
// stream with its id after the kind (0x01 is a control message, kControlMessageType).
inline constexpr char kMainTerminalKind = '\x02';
inline constexpr char kStreamKind = '\x03';

// A sender gathers queued output into one buffer while it holds fewer bytes than this.
inline constexpr std::size_t kCoalesceBytes = 65'536;
// A flush starts no sooner than this after the session's last one finished...
inline constexpr double kFlushInterval = 0.15;  // seconds
// ...unless the phone typed within this window; then, and after a pause, it waits only
// kShortFlushWait.
inline constexpr double kTypingWindow = 1.0;  // seconds
inline constexpr auto kShortFlushWait = std::chrono::milliseconds(5);

// Seals the plaintext on the confirmed channel and writes it as an "f" message within
// kRelayWriteDeadline. Without a link or a confirmed channel, or when sealing fails, the
// plaintext is dropped without a word. Frames leave in the order of their sequence numbers.
awaitable<void> seal_and_send(RelayBridgeContext& ctx, std::string plaintext);

// control_message_bytes of the value (an empty object for anything but an object), then
// seal_and_send. Never fails.
awaitable<void> send_control_message(RelayBridgeContext& ctx, Json value);

// Completes when the next buffer may be flushed: kShortFlushWait when the last flush is
// kFlushInterval old or the phone is typing; else at kFlushInterval after the last flush, or
// at once on the phone's input.
awaitable<void> output_throttle(RelayBridgeContext& ctx);

// The runtime's executor (a worker's, taken in turn), for tasks that outlive the caller's.
awaitable<Executor> relay_runtime_executor();

// Starts a task on the runtime behind `runtime` from any thread (a terminal's own ones too),
// without running any of it here; nothing once that runtime is shutting down.
void spawn_from_any_thread(const Executor& runtime, awaitable<void> task);

}  // namespace vesk
