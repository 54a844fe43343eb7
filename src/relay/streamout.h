// The output of the phone's attached streams: the callbacks each stream's terminal is started
// with, and the stream's pump task, which sends paced 0x03 frames and, when the terminal
// ends, one "sexit" with its reason. A stream whose queue is full is closed with "overflow".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "async/async.h"
#include "relay/state.h"
#include "terminal/terminal.h"

namespace vesk {

// Bytes of output per 0x03 frame: with the kind byte and the sid, 22,528 bytes of plaintext.
inline constexpr std::size_t kStreamChunkBytes = 22'525;
// The end reason sent in "sexit" is cut to this many characters.
inline constexpr std::size_t kStreamReasonMaxChars = 120;
inline constexpr std::string_view kOverflowReason = "overflow";

// {"t":"sexit","sid":sid,"reason":reason} with the reason cut to kStreamReasonMaxChars.
awaitable<void> send_stream_exit(RelayBridgeContext& ctx, std::uint16_t sid, std::string reason);

// Why the stream's terminal ended: tavro's close reason for a pane stream, "" for a shell.
std::string stream_end_reason(const RelayStream& stream);

// The stream's output subscriber and exit callback. Both never wait; follow-up work is a task
// on `runtime`.
struct StreamHooks {
    OutputSubscriber output;
    ExitCallback exit;
};
StreamHooks stream_hooks(Executor runtime, std::weak_ptr<RelayBridgeContext> ctx,
                         std::weak_ptr<RelayStream> stream, std::uint16_t sid);

// Sends the stream's output until its terminal ends, it is no longer the stream of its sid,
// or it is aborted.
awaitable<void> stream_pump_task(std::shared_ptr<RelayBridgeContext> ctx, std::shared_ptr<RelayStream> stream);

}  // namespace vesk
