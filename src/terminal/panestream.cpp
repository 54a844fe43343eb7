#include "terminal/panestream.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "async/async.h"
#include "async/linereader.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/termtext.h"
#include "base/text.h"
#include "platform/pipestream.h"
#include "platform/process.h"
#include "runtime/childcmd.h"
#include "runtime/runtime.h"

namespace vesk {

namespace {

using platform::ChildOptions;
using platform::ChildProcess;
using platform::Fd;
using platform::PipeStream;
using platform::Stdio;

constexpr std::string_view kReleaseLine = "{\"type\":\"terminal.release\"}\n";  // 28 bytes

// ---- Small cross-thread primitives ----

// A wake-up rung from any thread and awaited by one task at a time. Rings while nobody waits
// leave one pending, so a ring between a check and the wait is never lost.
class Wakeup {
public:
    explicit Wakeup(const Executor& ex) : life_(detail::life_of(ex)), channel_(ex, 1) {}
    void ring() {
        std::lock_guard<std::mutex> lock(life_->mutex);
        if (life_->alive) channel_.try_send(asio::error_code{}, true);
    }
    awaitable<void> wait() {
        auto woken = co_await channel_.async_receive(use_awaitable);
        (void)woken;
    }

private:
    std::shared_ptr<detail::LifeFlag> life_;
    detail::WakeChannel channel_;
};

// A boolean that is set once from false to true and watched by any number of tasks. Each
// observer owns its wake-up; the cell rings them all when it is set or its sender goes.
class Flag {
public:
    void set() {
        std::vector<std::shared_ptr<Wakeup>> to_ring;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            value_ = true;
            to_ring = live_observers_locked();
        }
        for (auto& w : to_ring) w->ring();
    }
    void sender_gone() {
        std::vector<std::shared_ptr<Wakeup>> to_ring;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sender_alive_ = false;
            to_ring = live_observers_locked();
        }
        for (auto& w : to_ring) w->ring();
    }
    bool value() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    // True when set, or when its sender is gone (a wait then ends as if it were set).
    bool settled() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_ || !sender_alive_;
    }
    void add_observer(const std::shared_ptr<Wakeup>& w) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(observers_, [](const std::weak_ptr<Wakeup>& o) { return o.expired(); });
        observers_.push_back(w);
    }

private:
    std::vector<std::shared_ptr<Wakeup>> live_observers_locked() {
        std::vector<std::shared_ptr<Wakeup>> out;
        for (auto& o : observers_) {
            if (auto w = o.lock()) out.push_back(std::move(w));
        }
        return out;
    }
    mutable std::mutex mutex_;
    bool value_ = false;
    bool sender_alive_ = true;
    std::vector<std::weak_ptr<Wakeup>> observers_;
};

// The sending end of a Flag: its drop counts as "gone".
class FlagSender {
public:
    explicit FlagSender(std::shared_ptr<Flag> flag) : flag_(std::move(flag)) {}
    FlagSender(FlagSender&&) noexcept = default;
    FlagSender& operator=(FlagSender&&) = delete;
    ~FlagSender() {
        if (flag_) flag_->sender_gone();
    }
    void set() const { flag_->set(); }

private:
    std::shared_ptr<Flag> flag_;
};

class FlagObserver {
public:
    FlagObserver(std::shared_ptr<Flag> flag, const Executor& ex)
        : flag_(std::move(flag)), wake_(std::make_shared<Wakeup>(ex)) {
        flag_->add_observer(wake_);
    }
    bool value() const { return flag_->value(); }
    // Until the flag is set (or its sender is gone). Cancellable; may be awaited again.
    awaitable<void> until_set() {
        while (!flag_->settled()) {
            auto w = wake_->wait();
            co_await std::move(w);
        }
    }

private:
    std::shared_ptr<Flag> flag_;
    std::shared_ptr<Wakeup> wake_;
};

// The unbounded first-in first-out queue of lines for the child's standard input: one
// sender (the stream), one receiver (the input writer).
struct LineQueue {
    std::mutex mutex;
    std::deque<std::string> lines;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::shared_ptr<Wakeup> wake;  // the receiver's, once it waits

    void push(std::string line) {
        std::shared_ptr<Wakeup> w;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!receiver_alive) return;
            lines.push_back(std::move(line));
            w = wake;
        }
        if (w) w->ring();
    }
};

class LineQueueSender {
public:
    explicit LineQueueSender(std::shared_ptr<LineQueue> q) : q_(std::move(q)) {}
    LineQueueSender(const LineQueueSender&) = delete;
    LineQueueSender& operator=(const LineQueueSender&) = delete;
    ~LineQueueSender() {
        std::shared_ptr<Wakeup> w;
        {
            std::lock_guard<std::mutex> lock(q_->mutex);
            q_->sender_alive = false;
            w = q_->wake;
        }
        if (w) w->ring();
    }
    void push(std::string line) const { q_->push(std::move(line)); }

private:
    std::shared_ptr<LineQueue> q_;
};

class LineQueueReceiver {
public:
    explicit LineQueueReceiver(std::shared_ptr<LineQueue> q) : q_(std::move(q)) {}
    LineQueueReceiver(LineQueueReceiver&& other) noexcept : q_(std::move(other.q_)) {}
    LineQueueReceiver& operator=(LineQueueReceiver&&) = delete;
    ~LineQueueReceiver() {
        if (!q_) return;
        std::lock_guard<std::mutex> lock(q_->mutex);
        q_->receiver_alive = false;
        q_->lines.clear();
        q_->wake.reset();
    }
    // The next line; none once the queue is empty and its sender is gone. Cancellable without
    // losing a line.
    awaitable<std::optional<std::string>> pop() {
        auto ex = co_await asio::this_coro::executor;
        std::shared_ptr<Wakeup> wake;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(q_->mutex);
                if (!q_->lines.empty()) {
                    std::string line = std::move(q_->lines.front());
                    q_->lines.pop_front();
                    co_return line;
                }
                if (!q_->sender_alive) co_return std::nullopt;
                if (!q_->wake) q_->wake = std::make_shared<Wakeup>(ex);
                wake = q_->wake;
            }
            auto w = wake->wait();
            co_await std::move(w);
        }
    }

private:
    std::shared_ptr<LineQueue> q_;
};

std::string message_line(const Json& message) {
    std::string line = json_dumps(message, kJsonCompact);
    line.push_back('\n');
    return line;
}

ChildOptions control_child_options(const std::string& tavro_path, const std::string& pane_id,
                                   std::vector<std::string> extra_args) {
    ChildOptions o;
    o.program = tavro_path;
    o.args = {"terminal", "session", "control", pane_id};
    o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
    o.env = platform::environment_snapshot();
    o.kill_on_drop = false;
    o.stdout_pipe_bytes = kPaneOutputPipeBytes;
    return o;
}

// The kept standard-error lines, shared by the reader and the stream task.
struct StderrTail {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::move(line));
        if (lines.size() > kPaneStderrLinesKept) lines.erase(lines.begin());
    }
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

// The last kPaneStderrLineKeepBytes of `line`, starting at a character boundary.
std::string_view keep_line_end(std::string_view line) {
    if (line.size() <= kPaneStderrLineKeepBytes) return line;
    std::size_t start = line.size() - kPaneStderrLineKeepBytes;
    while (start < line.size() && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) ++start;
    return line.substr(start);
}

}  // namespace

// ---- The shared record ----

struct PaneStream::Inner {
    Inner(std::string path, std::string pane, TerminalSize sz, const Clock& c)
        : tavro_path(std::move(path)),
          pane_id(std::move(pane)),
          clock(&c),
          queue(std::make_shared<LineQueue>()),
          queue_tx(queue),
          closing(std::make_shared<Flag>()),
          closing_tx(closing),
          queue_rx(LineQueueReceiver(queue)),
          size(sz) {}

    const std::string tavro_path;
    const std::string pane_id;
    const Clock* const clock;
    std::shared_ptr<LineQueue> queue;
    LineQueueSender queue_tx;
    std::shared_ptr<Flag> closing;
    FlagSender closing_tx;

    mutable std::mutex mutex;  // guards what follows
    std::string reason;
    // The stream task's abort request. The task has no wait before it attaches, so a request
    // that it reads first is all an abort can mean: one that comes later finds `closed` set.
    std::shared_ptr<std::atomic<bool>> task;
    std::optional<LineQueueReceiver> queue_rx;
    std::shared_ptr<Flag> exited;   // the child-exited cell, once attached
    std::shared_ptr<Wakeup> stop;   // rung to have the child waiter kill the child
    std::shared_ptr<const OutputGate> gate;
    TerminalSize size;
    bool closed = false;
    std::uint8_t attach = 0;  // 0 not attached, 1 attached, 2 ended

    void send(const Json& message) const { queue_tx.push(message_line(message)); }
};

namespace {

using Inner = PaneStream::Inner;

// ---- The pieces of the stream task ----

awaitable<void> await_output_gate(Inner& in, FlagObserver& closing) {
    using namespace asio::experimental::awaitable_operators;
    std::shared_ptr<const OutputGate> gate;
    {
        std::lock_guard<std::mutex> lock(in.mutex);
        gate = in.gate;
    }
    if (!gate || !*gate) co_return;
    if (closing.value()) co_return;
    auto opened = (*gate)();
    auto closed = closing.until_set();
    auto first = co_await (std::move(opened) || std::move(closed));
    (void)first;
}

awaitable<void> pane_child_waiter(ChildProcess child, std::shared_ptr<PaneStream> stream,
                                  std::shared_ptr<Wakeup> stop, FlagSender exited) {
    using namespace asio::experimental::awaitable_operators;
    auto waited = child.wait();
    auto stopped = stop->wait();
    auto first = co_await (std::move(waited) || std::move(stopped));
    bool gone = first.index() == 0 && std::get<0>(first).ok();
    if (!gone) {
        (void)child.kill();
        auto again = child.wait();
        auto status = co_await std::move(again);
        (void)status;
    }
    {
        std::lock_guard<std::mutex> lock(stream->inner().mutex);
        stream->inner().attach = 2;
    }
    exited.set();
}

awaitable<void> pane_input_writer(PipeStream input, LineQueueReceiver rx, FlagObserver exited) {
    using namespace asio::experimental::awaitable_operators;
    bool open = input.is_open();
    for (;;) {
        auto gone = exited.until_set();
        auto next = rx.pop();
        auto first = co_await (std::move(gone) || std::move(next));
        if (first.index() == 0) break;
        auto& line = std::get<1>(first);
        if (!line) break;
        if (!open) continue;
        auto written = input.write_all(*line);
        auto result = co_await std::move(written);
        if (!result) {
            input.close();
            open = false;
        }
    }
    // The receiver goes with this frame: later lines are dropped.
    input.close();
}

awaitable<void> pane_stderr_tail(Fd err, std::shared_ptr<StderrTail> tail, FlagSender done) {
    if (err.is_open()) {
        auto ex = co_await asio::this_coro::executor;
        PipeStream pipe(ex, std::move(err));
        BufferedReader reader(pipe, kReadBufferBytes);
        std::string line;
        auto keep = [&] {
            if (auto text = pane_stderr_text(keep_line_end(line))) tail->add(std::move(*text));
            line.clear();
        };
        for (;;) {
            auto filled = reader.fill(std::nullopt, real_clock());
            auto fill = co_await std::move(filled);
            if (!fill || *fill != BufferedReader::Fill::Filled) break;
            std::string_view bytes = reader.buffered();
            std::size_t nl = bytes.find('\n');
            std::string_view taken = nl == std::string_view::npos ? bytes : bytes.substr(0, nl + 1);
            line.append(taken);
            reader.consume(taken.size());
            // Only the end of an endless line is kept; trimming at twice the size keeps the
            // copying linear.
            if (line.size() > 2 * kPaneStderrLineKeepBytes) {
                line.erase(0, line.size() - kPaneStderrLineKeepBytes);
            }
            if (nl != std::string_view::npos) keep();
        }
        if (!line.empty()) keep();
    }
    done.set();
}

awaitable<void> run_pane_release(std::string tavro_path, std::string pane_id, const Clock& clock) {
    ChildOptions o = control_child_options(tavro_path, pane_id, {});
    o.stdin_mode = Stdio::Pipe;
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    auto started = ChildProcess::spawn(o);
    if (!started) co_return;
    ChildProcess child = std::move(*started);
    auto ex = co_await asio::this_coro::executor;
    PipeStream input(ex, child.take_stdin());
    auto write = input.write_all(kReleaseLine);
    auto written = co_await std::move(write);
    bool exited = false;
    if (written) {
        auto wait = child.wait();
        auto in_time = with_timeout(clock, kPaneReleaseTimeout, std::move(wait));
        auto status = co_await std::move(in_time);
        exited = status && status->ok();
    }
    if (!exited) {
        (void)child.kill();
        auto wait = child.wait();
        auto status = co_await std::move(wait);
        (void)status;
    }
    input.close();
}

awaitable<void> release_after_early_close(ChildProcess child, std::string tavro_path,
                                          std::string pane_id, const Clock& clock) {
    auto wait = child.wait();
    auto status = co_await std::move(wait);
    (void)status;
    auto release = run_pane_release(std::move(tavro_path), std::move(pane_id), clock);
    co_await std::move(release);
}

awaitable<void> release_after_close(std::shared_ptr<Flag> exited, std::shared_ptr<Wakeup> stop,
                                    std::shared_ptr<PaneStream> stream) {
    Inner& in = stream->inner();
    if (exited) {
        auto ex = co_await asio::this_coro::executor;
        FlagObserver gone(exited, ex);
        auto wait = gone.until_set();
        auto in_time = with_timeout(*in.clock, kPaneReleaseTimeout, std::move(wait));
        bool went = co_await std::move(in_time);
        if (!went && stop) {
            stop->ring();
            // The release child comes only once the control child is gone; the waiter kills it
            // at once, this bound is for a wait that would otherwise have none.
            auto forced = gone.until_set();
            auto bounded = with_timeout(*in.clock, kPaneReleaseTimeout, std::move(forced));
            co_await std::move(bounded);
        }
    }
    if (stream->reason().find("taken over") != std::string::npos) co_return;
    auto release = run_pane_release(in.tavro_path, in.pane_id, *in.clock);
    co_await std::move(release);
}

awaitable<void> pane_stream_task(std::shared_ptr<PaneStream> stream, OutputSubscriber subscriber,
                                 ExitCallback exit_callback, std::shared_ptr<std::atomic<bool>> abort,
                                 Executor base) {
    if (abort->load()) co_return;  // aborted before it began: the callback goes uncalled
    Inner& in = stream->inner();
    const Clock& clock = *in.clock;

    // Start
    TerminalSize size;
    {
        std::lock_guard<std::mutex> lock(in.mutex);
        size = in.size;
    }
    ChildOptions o = control_child_options(
        in.tavro_path, in.pane_id,
        {"--takeover", "--cols", std::to_string(size.cols), "--rows", std::to_string(size.rows)});
    o.stdin_mode = Stdio::Pipe;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    auto started = ChildProcess::spawn(o);
    if (!started) {
        const Error& e = started.error();
        std::string text = e.os_code() != 0 ? python_oserror_text(e.os_code(), in.tavro_path) : e.text();
        subscriber(pane_final_line("打不开窗格 " + terminal_safe_text(in.pane_id) + "：" + text));
        exit_callback();
        co_return;
    }
    ChildProcess child = std::move(*started);
    Fd child_in = child.take_stdin();
    Fd child_out = child.take_stdout();
    Fd child_err = child.take_stderr();
    auto exited = std::make_shared<Flag>();
    FlagSender exited_tx(exited);
    auto stop = std::make_shared<Wakeup>(base);
    std::optional<LineQueueReceiver> rx;
    bool early_close = false;
    {
        std::lock_guard<std::mutex> lock(in.mutex);
        if (in.closed) {
            in.attach = 2;
            early_close = true;
        } else {
            in.attach = 1;
            in.exited = exited;
            in.stop = stop;
            if (in.queue_rx) {
                rx.emplace(std::move(*in.queue_rx));
                in.queue_rx.reset();
            }
        }
    }
    if (early_close) {
        (void)child.kill();
        spawn_detached(base, release_after_early_close(std::move(child), in.tavro_path, in.pane_id, clock));
        co_return;
    }
    spawn_detached(base, pane_child_waiter(std::move(child), stream, stop, std::move(exited_tx)));
    if (rx) {
        spawn_detached(base, pane_input_writer(PipeStream(base, std::move(child_in)), std::move(*rx),
                                               FlagObserver(exited, base)));
    }
    auto tail = std::make_shared<StderrTail>();
    auto stderr_done = std::make_shared<Flag>();
    FlagObserver stderr_finished(stderr_done, base);
    TaskGuard stderr_task = spawn_on(base, pane_stderr_tail(std::move(child_err), tail, FlagSender(stderr_done)));

    // Output loop
    FlagObserver closing(in.closing, base);
    bool output_seen = false;
    {
        PipeStream out_pipe(base, std::move(child_out));
        BufferedReader reader(out_pipe, kPaneOutputBufferBytes);
        for (;;) {
            auto gate = await_output_gate(in, closing);
            co_await std::move(gate);
            if (!out_pipe.is_open()) break;
            auto read = read_line_limited(reader, kPaneLineLimit, std::nullopt, clock);
            LineRead got = co_await std::move(read);
            if (got.status == LineRead::Status::TooLong) continue;
            if (got.status != LineRead::Status::Line) break;
            PaneLine line = parse_pane_line(got.line);
            if (line.kind == PaneLine::Kind::Skip) continue;
            if (line.kind == PaneLine::Kind::End) break;
            if (line.kind == PaneLine::Kind::Closed) {
                std::lock_guard<std::mutex> lock(in.mutex);
                in.reason = std::move(line.data);
                break;
            }
            output_seen = true;
            subscriber(std::move(line.data));
        }
    }

    // End
    auto drained = stderr_finished.until_set();
    auto in_time = with_timeout(clock, kPaneStderrDrainTimeout, std::move(drained));
    bool stderr_ended = co_await std::move(in_time);
    if (!stderr_ended) stderr_task.abort();
    std::string reason;
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(in.mutex);
        reason = in.reason;
        closed = in.closed;
    }
    if (!closed) {
        auto gate = await_output_gate(in, closing);
        co_await std::move(gate);
        auto message = pane_final_message(reason, tail->copy(), output_seen, in.pane_id);
        if (message) subscriber(pane_final_line(*message));
    }
    FlagObserver gone(exited, base);
    auto wait = gone.until_set();
    auto waited = with_timeout(clock, kPaneChildExitWait, std::move(wait));
    co_await std::move(waited);
    std::shared_ptr<Wakeup> stop_now;
    {
        std::lock_guard<std::mutex> lock(in.mutex);
        if (in.attach != 2) stop_now = in.stop;
    }
    if (stop_now) stop_now->ring();
    exit_callback();
}

}  // namespace

// ---- PaneStream ----

PaneStream::PaneStream(std::string tavro_path, std::string pane_id, TerminalSize size, const Clock& clock)
    : inner_(std::make_unique<Inner>(std::move(tavro_path), std::move(pane_id), size, clock)) {}

PaneStream::~PaneStream() = default;

std::shared_ptr<PaneStream> open_pane_stream(std::string tavro_path, std::string pane_id,
                                             std::int64_t cols, std::int64_t rows, const Clock& clock) {
    std::shared_ptr<PaneStream> stream(
        new PaneStream(std::move(tavro_path), std::move(pane_id), clamp_terminal_size(cols, rows), clock));
    Json first = Json::object();
    first["type"] = "terminal.input";
    first["bytes"] = "";
    stream->inner().send(first);
    return stream;
}

std::string pane_stream_reason(const PaneStream& stream) { return stream.reason(); }

std::string PaneStream::reason() const {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    return inner_->reason;
}

TerminalSize PaneStream::terminal_size() const {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    return inner_->size;
}

Result<void> PaneStream::start(OutputSubscriber subscriber, ExitCallback on_exit) {
    Runtime* runtime = Runtime::current();
    if (!runtime) return fail("no async runtime is running");
    Executor base = runtime->executor();
    auto abort = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> previous;
    {
        std::lock_guard<std::mutex> lock(inner_->mutex);
        previous = std::exchange(inner_->task, abort);
    }
    spawn_detached(base, pane_stream_task(shared_from_this(), std::move(subscriber), std::move(on_exit),
                                          abort, base));
    return ok();
}

void PaneStream::write(std::string_view bytes) {
    if (bytes.empty()) return;
    Json m = Json::object();
    m["type"] = "terminal.input";
    m["bytes"] = base64_encode(bytes);
    inner_->send(m);
}

void PaneStream::resize(std::int64_t cols, std::int64_t rows) {
    TerminalSize size = clamp_terminal_size(cols, rows);
    {
        std::lock_guard<std::mutex> lock(inner_->mutex);
        if (inner_->size == size) return;
        inner_->size = size;
    }
    Json m = Json::object();
    m["type"] = "terminal.resize";
    m["cols"] = size.cols;
    m["rows"] = size.rows;
    inner_->send(m);
}

void PaneStream::close() {
    std::uint8_t attach = 0;
    std::shared_ptr<std::atomic<bool>> task;
    std::shared_ptr<Flag> exited;
    std::shared_ptr<Wakeup> stop;
    {
        std::lock_guard<std::mutex> lock(inner_->mutex);
        if (inner_->closed) return;
        inner_->closed = true;
        attach = inner_->attach;
        task = inner_->task;
        exited = inner_->exited;
        stop = inner_->stop;
    }
    inner_->closing_tx.set();
    if (attach == 1) {
        Json m = Json::object();
        m["type"] = "terminal.release";
        inner_->send(m);
        if (Runtime* runtime = Runtime::current()) {
            spawn_detached(runtime->executor(), release_after_close(std::move(exited), std::move(stop),
                                                                    shared_from_this()));
        }
    } else if (attach == 0 && task) {
        task->store(true);
    }
}

void PaneStream::scroll(bool up, std::int64_t lines, std::int64_t repeat) {
    lines = lines < 2 ? 1 : lines > kPaneScrollMaxLines ? kPaneScrollMaxLines : lines;
    repeat = repeat < 2 ? 1 : repeat > kPaneScrollMaxRepeat ? kPaneScrollMaxRepeat : repeat;
    Json m = Json::object();
    m["type"] = "terminal.scroll";
    m["direction"] = up ? "up" : "down";
    m["lines"] = lines;
    std::string line = message_line(m);
    for (std::int64_t i = 0; i < repeat; ++i) inner_->queue_tx.push(line);
}

void PaneStream::set_second_subscriber(OutputGate gate) {
    auto fresh = std::make_shared<const OutputGate>(std::move(gate));
    {
        std::lock_guard<std::mutex> lock(inner_->mutex);
        std::swap(inner_->gate, fresh);
    }
    // The previous gate is released here, outside the lock.
}

}  // namespace vesk
