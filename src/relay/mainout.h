// The main terminal's output on its way to the phone: the callbacks the terminal is started
// with, the wait for room that holds its output back, and the session sender task that
// drains `main_output` into paced 0x02 frames and "exit".
//
// The main output is bounded by kOutputQueueBound items and kMainOutputByteBound bytes. Both
// kinds of terminal, a shell and a pane stream, await wait_output_room before they read more;
// the wait ends at once when the room comes, when the terminal is closed or replaced, and when
// the queue is cleared. A wait holds the relay state: closing the terminal is what ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "async/async.h"
#include "relay/state.h"
#include "terminal/terminal.h"

namespace vesk {

inline constexpr std::size_t kMainChunkBytes = 22'528;  // bytes of output per 0x02 frame
// A new terminal's output waits for its "opened" at most this long...
inline constexpr double kOpenedHoldLimit = 2.0;  // seconds
// ...looking again this often.
inline constexpr auto kOpenedHoldPoll = std::chrono::milliseconds(5);

// Completes once main_output has room in both bounds, or the main terminal is no longer the
// one of `open_id`, or the relay state is gone.
awaitable<void> wait_output_room(std::weak_ptr<RelayBridgeContext> ctx, std::uint64_t open_id);

// The three callables of the main terminal of `open_id`, opened as generation `generation`.
struct MainTerminalHooks {
    OutputSubscriber output;
    OutputGate room;
    ExitCallback exit;
};
// The terminal passes the room gate before each read, so its output is queued as it comes.
// The exit callback starts the end of the terminal as a task on `runtime`.
MainTerminalHooks main_terminal_hooks(std::weak_ptr<RelayBridgeContext> ctx, std::uint64_t open_id,
                                      std::uint64_t generation, Executor runtime);

// Drains main_output for one relay session, until aborted.
awaitable<void> session_sender_task(std::shared_ptr<RelayBridgeContext> ctx);

}  // namespace vesk
