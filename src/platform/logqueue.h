// The log lines of the commands that run for long (`serve`, `relay run`) on their way to
// standard output and standard error: a bounded queue that one writer thread of its own
// empties, so a reader that stops reading (a stuck log collector, a full disk behind a pipe,
// a terminal paused with Ctrl-S) never holds up a worker. A worker only queues its text; a
// text that finds the queue full is dropped and counted, and where the dropped texts would
// have stood the writer puts one line "<n> log lines dropped" once it can write again.
// Texts keep their order, both streams together.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/console.h"

namespace vesk::platform {

inline constexpr std::size_t kLogQueueBytes = 32 * 1024;   // bytes of texts waiting to be written
inline constexpr std::size_t kLogWriteBytes = 64 * 1024;   // bytes the writer hands over in one write
inline constexpr auto kLogDrainLimit = std::chrono::seconds(2);  // for the last lines before the exit

class LogQueue final : public Console {
public:
    // Writes to `out_fd` and `err_fd` (left open) from a thread of its own.
    LogQueue(int out_fd, int err_fd, std::size_t bound = kLogQueueBytes);
    // The writer ends once its current write returns; what is still queued is not written.
    ~LogQueue() override;
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Queue the text, or drop and count it when the queue is full; never blocks on the output.
    void out(std::string_view text) override;
    void err(std::string_view text) override;

    // While on, nothing is dropped, whatever the bound: a command's last lines ("stopped").
    void keep_every_text(bool on);

    // Waits until every text queued so far is written (or failed to write), at most `limit`;
    // true when it was.
    bool drain(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// While it lives, std_console() writes through one queue of the process over standard output
// and standard error. Its end waits at most kLogDrainLimit for what is queued; when all of it
// was written, std_console() writes directly again, else the queue stays in front of it.
// Made and dropped on one thread; one at a time.
class QueuedStdConsole {
public:
    QueuedStdConsole();
    ~QueuedStdConsole();
    QueuedStdConsole(const QueuedStdConsole&) = delete;
    QueuedStdConsole& operator=(const QueuedStdConsole&) = delete;

    // The command is ending: from here on no text is dropped, so its last lines are written.
    void keep_last_lines();
};

}  // namespace vesk::platform
