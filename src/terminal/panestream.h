// A phone terminal on a tavro pane: a `tavro terminal session control <pane> --takeover` child
// that takes JSON lines on its standard input (input, resize, scroll, release) and answers
// with JSON lines on its standard output (frames of terminal output, the end notice).
//
// The object never blocks and never touches the child itself: its operations queue lines and
// record the close; one stream task per start runs the child, and short release tasks make
// sure tavro frees the pane after a close. Neither dropping the stream nor its tasks ends the
// child; the task's child waiter does, after the time limits below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/clock.h"
#include "terminal/paneline.h"
#include "terminal/terminal.h"

namespace vesk {

inline constexpr std::size_t kPaneLineLimit = 8'388'608;       // bytes of one output line, line feed counted
// The read buffer in front of the control child's standard output.
inline constexpr std::size_t kPaneOutputBufferBytes = 65536;
// The control child's output pipe: at 64 KiB (the default) every pipe-full costs a wake-up
// on both sides, which bounds a busy pane at about 100 MB/s.
inline constexpr std::size_t kPaneOutputPipeBytes = 1024 * 1024;
inline constexpr std::size_t kPaneStderrLinesKept = 5;         // latest non-empty lines
// A standard-error line is kept to its last this many bytes, so a child that writes one
// endless line costs no more than that.
inline constexpr std::size_t kPaneStderrLineKeepBytes = 4096;
inline constexpr auto kPaneStderrDrainTimeout = std::chrono::milliseconds(500);  // after the output ends
inline constexpr auto kPaneChildExitWait = std::chrono::milliseconds(100);       // before the child is forced
inline constexpr auto kPaneReleaseTimeout = std::chrono::milliseconds(1500);     // after a close, and for the release child
inline constexpr std::int64_t kPaneScrollMaxLines = 500;
inline constexpr std::int64_t kPaneScrollMaxRepeat = 30;

class PaneStream final : public TerminalSession, public std::enable_shared_from_this<PaneStream> {
public:
    ~PaneStream() override;

    // Spawns the stream task; always ok once a runtime runs. A second call starts a second task.
    Result<void> start(OutputSubscriber subscriber, ExitCallback on_exit) override;
    // One "terminal.input" line; nothing for zero bytes.
    void write(std::string_view bytes) override;
    // One "terminal.resize" line when the clamped size differs from the stored one.
    void resize(std::int64_t cols, std::int64_t rows) override;
    // Attached: queues "terminal.release" and starts the release follow-up. Not yet attached:
    // the stream task, if any, takes the early-close road or, before it has begun, ends at once.
    void close() override;
    // `repeat` (1..30) "terminal.scroll" lines of `lines` (1..500) each.
    void scroll(bool up, std::int64_t lines, std::int64_t repeat) override;
    void set_second_subscriber(OutputGate gate) override;
    TerminalSize terminal_size() const override;

    // The close reason tavro sent ("terminal.closed"); empty until then.
    std::string reason() const;

    // The shared record, reached by the stream's own tasks; its type is the .cpp file's.
    struct Inner;
    Inner& inner() { return *inner_; }

private:
    friend std::shared_ptr<PaneStream> open_pane_stream(std::string, std::string, std::int64_t,
                                                        std::int64_t, const Clock&);
    PaneStream(std::string tavro_path, std::string pane_id, TerminalSize size, const Clock& clock);
    std::unique_ptr<Inner> inner_;
};

// A new stream on `pane_id` with the size clamped; its first queued line is the empty input.
// `clock` times the stream's waits and must outlive the stream and its tasks.
std::shared_ptr<PaneStream> open_pane_stream(std::string tavro_path, std::string pane_id,
                                             std::int64_t cols, std::int64_t rows,
                                             const Clock& clock = real_clock());
std::string pane_stream_reason(const PaneStream& stream);

}  // namespace vesk
