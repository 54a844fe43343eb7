// One phone terminal as the gateway sees it: output bytes out, input bytes in, a size, a
// scroll request, a close, and one report that it has ended. Two kinds implement it: a tavro
// pane through a control child (`PaneStream`) and a local program in a pseudo terminal
// (`PtySession`). Callers build one with the kind's constructor, keep it by shared_ptr and
// from then on use only the operations below.
//
// Calling order of both callers: create, set_second_subscriber (where there is a gate),
// start, then any number of write / resize / scroll, then close and let go.
//
// Every operation is synchronous, callable from any thread (runtime workers included), never
// waits for the terminal's input or output, and is safe beside the terminal's own workers.
// Implementations lock their state only to copy or swap fields and never call out
// (subscriber, gate, exit callback, child) while holding that lock.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk {

// Input queued for a terminal beyond which its feeder waits (see input_room).
inline constexpr std::size_t kTerminalInputBacklog = 1024 * 1024;

// Size bounds, applied by both constructors and by every resize.
inline constexpr std::int64_t kTerminalMinCols = 2;
inline constexpr std::int64_t kTerminalMaxCols = 500;
inline constexpr std::int64_t kTerminalMinRows = 2;
inline constexpr std::int64_t kTerminalMaxRows = 300;

struct TerminalSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// Cols into 2..500, rows into 2..300.
constexpr TerminalSize clamp_terminal_size(std::int64_t cols, std::int64_t rows) {
    auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) {
        return static_cast<std::uint16_t>(v < lo ? lo : v > hi ? hi : v);
    };
    return {clamp(cols, kTerminalMinCols, kTerminalMaxCols),
            clamp(rows, kTerminalMinRows, kTerminalMaxRows)};
}

// One chunk of terminal output, owned by the receiver (bytes, not text).
using OutputChunk = std::string;

// Called once per chunk, in output order, on the terminal's own worker, never under the
// terminal's lock. Must be thread-safe. Flow control: both kinds deliver on a runtime
// worker, where the call must not wait, and await the gate before they read more output,
// which holds the program's output back while the phone has no room.
using OutputSubscriber = std::function<void(OutputChunk)>;

// Called at most once, without arguments, when the terminal has ended; on whichever worker
// ends it, or on the thread that calls close (shell). Carries no status and no reason.
using ExitCallback = std::function<void()>;

// Flow control, not an output: the terminal calls it and awaits what it returns before it
// reads each further line (pane stream) or chunk (shell) of output. Thread-safe.
using OutputGate = std::function<asio::awaitable<void>()>;

class TerminalSession {
public:
    virtual ~TerminalSession() = default;
    TerminalSession() = default;
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Makes the terminal run and stores both callables. Called once, right after creation
    // (and after set_second_subscriber). An error means the terminal never ran; its text is
    // what the caller shows.
    virtual Result<void> start(OutputSubscriber subscriber, ExitCallback on_exit) = 0;

    // Queues input bytes; returns before they are delivered. Delivered in call order;
    // nothing is reported when they cannot be.
    virtual void write(std::string_view bytes) = 0;

    // Completes once the input still waiting for the program is at most
    // kTerminalInputBacklog bytes, or the terminal has ended (or was closed). Whoever feeds
    // `write` from the network awaits it before taking more, so a program that does not read
    // holds the sender back instead of filling memory. Kinds that bound their input
    // otherwise complete at once.
    virtual asio::awaitable<void> input_room() { co_return; }

    // Clamps (see clamp_terminal_size), stores, and once running applies the size.
    virtual void resize(std::int64_t cols, std::int64_t rows) = 0;

    // Ends the terminal from the phone's side. Idempotent; allowed before start.
    virtual void close() = 0;

    // Scrolls the view `repeat` times by `lines` lines, upwards when `up`.
    virtual void scroll(bool up, std::int64_t lines, std::int64_t repeat) = 0;

    // Installs the gate, replacing an earlier one (or drops it, see OutputGate).
    virtual void set_second_subscriber(OutputGate gate) = 0;

    // Not one of the operations above: the clamped size the terminal stores now, read under
    // its lock (the WebSocket terminal socket compares a phone's resize with it).
    virtual TerminalSize terminal_size() const = 0;
};

}  // namespace vesk
