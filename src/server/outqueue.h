// Terminal output on its way to one phone: a bounded queue between the terminal's workers
// (any number of senders) and the one task that writes the WebSocket (the receiver), the
// three callables a terminal is started with, and that task, the output pump.
//
// Nothing a terminal produces is dropped while the phone is there: a terminal waits at its
// gate before it reads more, and the end marker
// waits for room as a task of its own. Output goes only once the receiver is gone (the socket
// ended), and then all waiting senders are let go at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/async.h"
#include "net/wsconn.h"
#include "terminal/panestream.h"
#include "terminal/terminal.h"

namespace vesk {

inline constexpr std::size_t kOutputQueueItems = 1024;   // chunks (each one read of output)
inline constexpr std::size_t kExitReasonMaxChars = 120;  // of a pane's close reason
inline constexpr std::uint16_t kWsCloseNormal = 1000;
// Once output streams (the pump took two chunks in a row without the queue running empty),
// the pump waits this long whenever the queue runs empty before it sends on. A lone chunk
// (an echo, a prompt) goes out at once.
inline constexpr std::size_t kPumpStreamingStreak = 2;
inline constexpr auto kPumpStreamingPause = std::chrono::milliseconds(1);

struct OutputItem {
    enum class Kind : std::uint8_t { chunk, end };
    Kind kind = Kind::chunk;
    OutputChunk bytes;  // chunk only

    static OutputItem chunk(OutputChunk bytes) { return {Kind::chunk, std::move(bytes)}; }
    static OutputItem end() { return {Kind::end, {}}; }
};

namespace detail {
struct OutputQueueState;
struct OutputSenderToken;
struct ReceiverWake;
}  // namespace detail

struct OutputQueuePair;
// A new queue, with room for `capacity` items.
OutputQueuePair make_output_queue(std::size_t capacity = kOutputQueueItems);

// The sending side. Copies share one registration: the receiver sees the queue closed once
// every copy is gone and the queue is empty. Any thread.
class OutputSender {
public:
    // Places the item when there is room and the receiver is there; false otherwise (dropped).
    bool offer(OutputItem item) const;
    // Waits on this thread for room; false once the receiver is gone (dropped). For plain
    // threads only: never call it on a runtime worker.
    bool push_blocking(OutputItem item) const;
    // Waits as a task for room; false once the receiver is gone (dropped).
    awaitable<bool> push(OutputItem item) const;
    // Completes when there is at least one free slot or the receiver is gone; takes no slot.
    awaitable<void> wait_for_room() const;
    // Whether the receiver is gone.
    bool closed() const;

private:
    friend OutputQueuePair make_output_queue(std::size_t capacity);
    explicit OutputSender(std::shared_ptr<detail::OutputSenderToken> token) : token_(std::move(token)) {}
    std::shared_ptr<detail::OutputSenderToken> token_;
};

// The receiving side, owned by the pump. Dropping it closes the queue for the senders.
class OutputReceiver {
public:
    OutputReceiver(OutputReceiver&& other) noexcept;
    OutputReceiver& operator=(OutputReceiver&& other) noexcept;
    OutputReceiver(const OutputReceiver&) = delete;
    OutputReceiver& operator=(const OutputReceiver&) = delete;
    ~OutputReceiver();

    // The next item, in the order placed; none once every sender is gone and nothing is left.
    // One pop at a time, and the receiver outlives it.
    awaitable<std::optional<OutputItem>> pop();
    // Items queued now.
    std::size_t size() const;
    // Drops what is queued and everything offered later; wakes every waiting sender.
    void close();

private:
    friend OutputQueuePair make_output_queue(std::size_t capacity);
    explicit OutputReceiver(std::shared_ptr<detail::OutputQueueState> state);
    std::shared_ptr<detail::OutputQueueState> state_;
    std::unique_ptr<detail::ReceiverWake> wake_;  // made at the first wait
};

struct OutputQueuePair {
    OutputSender sender;
    OutputReceiver receiver;
};

// How the output subscriber places a chunk.
enum class ChunkRoom : std::uint8_t {
    // Waits on the calling thread until there is room: for a terminal whose output arrives on
    // a plain thread of its own, which the wait then slows down (never a runtime worker).
    wait,
    // Never waits: for a terminal that awaits the gate before it reads more (both kinds),
    // so there is room whenever it delivers; a chunk that finds none is dropped.
    offer,
};

// The terminal's output subscriber: each chunk becomes one item.
OutputSubscriber make_output_subscriber(OutputSender sender, ChunkRoom room);
// The terminal's gate: each call's awaitable completes once there is room (or the receiver
// is gone) and holds a sender until then.
OutputGate make_output_gate(OutputSender sender);
// The terminal's exit callback, on whatever thread ends it: the end marker goes to the queue
// through ws_bounded_forward_task on `runtime` (the runtime's own executor, not a strand), so
// it waits for room, after every chunk placed before the call. Runs once; later calls and
// calls after the runtime has stopped do nothing.
ExitCallback make_exit_callback(OutputSender sender, Executor runtime);

// Waits for room and places `item`; drops it when the receiver goes first.
awaitable<void> ws_bounded_forward_task(OutputSender sender, OutputItem item);

// {"t": "exit"}, or {"t": "exit", "reason": ...} with `reason` cut to kExitReasonMaxChars
// characters when it is not empty; ASCII-only JSON.
std::string terminal_exit_message(std::string_view reason);

// Sends each chunk as one binary message (chunks are never merged or split) until the end
// marker, then the exit message (with the pane's close reason when `pane` is given) and a
// Close with code 1000. Ends silently,
// sending nothing more, when a send fails or the queue closes without an end marker. Started
// after the terminal has started; the socket aborts it when it ends first.
awaitable<void> ws_output_pump(OutputReceiver receiver, WsConnectionPtr conn,
                               std::shared_ptr<PaneStream> pane);

}  // namespace vesk
