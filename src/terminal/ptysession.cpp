// PtySession: see ptysession.h.
#include "terminal/ptysession.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "async/async.h"
#include "async/taskguard.h"
#include "platform/env.h"
#include "platform/regenv.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "runtime/runtime.h"
#include "state/paths.h"

namespace vesk {

namespace {

constexpr std::string_view kFallbackShell = "/bin/sh";

// First-in first-out queue of input between the callers (any thread) and the input writer
// task. It takes whatever it is given; the bytes it holds (those being written included) are
// counted, so that feeders can wait for room (room_or_wait).
class InputQueue {
public:
    // False (the bytes are dropped) once the writer has stopped.
    bool push(std::string bytes) {
        std::optional<HandoffSender<bool>> writer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return false;
            pending_ += bytes.size();
            items_.push_back(std::move(bytes));
            writer.swap(writer_);
        }
        if (writer) writer->send(true);
        return true;
    }
    enum class Next : unsigned char { bytes, wait, closed };
    // The next bytes into `out`; when there are none yet, `writer` is woken once there are
    // (or the queue closes). The writer calls written() after the bytes.
    Next next(std::string& out, const HandoffSender<bool>& writer) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return Next::closed;
        if (items_.empty()) {
            writer_ = writer;
            return Next::wait;
        }
        out = std::move(items_.front());
        items_.pop_front();
        return Next::bytes;
    }
    // `n` popped bytes are with the program now.
    void written(std::size_t n) {
        std::vector<HandoffSender<bool>> woken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ -= std::min(n, pending_);
            if (pending_ <= kTerminalInputBacklog) woken.swap(room_waiters_);
        }
        for (const auto& waiter : woken) waiter.send(true);
    }
    // True when there is room (or the queue is closed); otherwise `waiter` is woken once
    // there is.
    bool room_or_wait(HandoffSender<bool> waiter) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || pending_ <= kTerminalInputBacklog) return true;
        room_waiters_.push_back(std::move(waiter));
        return false;
    }
    // What is queued is dropped, later pushes too, the writer stops and feeders are let go.
    void close() {
        std::deque<std::string> dropped;
        std::vector<HandoffSender<bool>> woken;
        std::optional<HandoffSender<bool>> writer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
            woken.swap(room_waiters_);
            writer.swap(writer_);
            pending_ = 0;
        }
        if (writer) writer->send(true);
        for (const auto& waiter : woken) waiter.send(true);
    }

private:
    std::mutex mutex_;
    std::deque<std::string> items_;
    std::optional<HandoffSender<bool>> writer_;  // the writer, while it waits for bytes
    std::size_t pending_ = 0;  // bytes pushed and not yet written
    std::vector<HandoffSender<bool>> room_waiters_;
    bool closed_ = false;
};

}  // namespace

// What a successful start adds: shared by the session and its tasks. The streams are touched
// only by the tasks, which all run on one worker's thread, one at a time; the rest takes its
// own locks.
struct PtySession::Running {
    Running(platform::PtyMaster m, platform::PtyKiller k, int p, platform::PtyStream r,
            platform::PtyStream w)
        : master(std::move(m)),
          killer(std::move(k)),
          pid(p),
          reader(std::move(r)),
          writer(std::move(w)) {}
    std::mutex master_mutex;                  // around resizing and closing
    std::optional<platform::PtyMaster> master;  // none once the output is drained
    platform::PtyKiller killer;
    InputQueue input;
    int pid;
    platform::PtyStream reader;  // the output
    platform::PtyStream writer;  // the input

    // On the tasks' thread: every descriptor onto the terminal is closed, which ends the waits of both
    // directions.
    void close_terminal() {
        {
            std::lock_guard<std::mutex> lock(master_mutex);
            master.reset();
        }
        reader.close();
        writer.close();
    }
};

namespace {

std::optional<std::vector<RegistryValue>> registry_values(
    const std::optional<std::vector<platform::RegistryEntry>>& entries) {
    if (!entries) return std::nullopt;
    std::vector<RegistryValue> values;
    for (const auto& entry : *entries) {
        RegistryValue value;
        value.name = entry.name;
        switch (entry.type) {
            case platform::RegistryEntry::Type::String: value.type = RegistryValueType::String; break;
            case platform::RegistryEntry::Type::ExpandString: value.type = RegistryValueType::ExpandString; break;
            case platform::RegistryEntry::Type::MultiString: value.type = RegistryValueType::MultiString; break;
            case platform::RegistryEntry::Type::Other: value.type = RegistryValueType::Other; break;
        }
        value.data = entry.data;
        values.push_back(std::move(value));
    }
    return values;
}

// Writes the queued input until the queue closes or the terminal is gone.
awaitable<void> input_writer(std::shared_ptr<PtySession::Running> running) {
    auto ex = co_await asio::this_coro::executor;
    std::string bytes;
    for (;;) {
        Handoff<bool> woken(ex);
        const auto next = running->input.next(bytes, woken.sender());
        if (next == InputQueue::Next::closed) break;
        if (next == InputQueue::Next::wait) {
            auto wait = woken.wait();
            co_await std::move(wait);
            continue;
        }
        auto written = running->writer.write_all(bytes);
        Result<void> done = co_await std::move(written);
        if (!done) break;
        running->input.written(bytes.size());
    }
    running->input.close();
}

// Runs `job` on the blocking pool, or here when no pool thread can take it.
template <class F>
awaitable<void> run_blocking(F job) {
    auto pooled = spawn_blocking(job);
    Result<void> ran = co_await std::move(pooled);
    if (!ran) job();
}

// The program's end: once it has exited, the output reader is told, its whole session is hung
// up (its jobs get kPtyDrainLimit to end, then they are killed) and it is reaped. The searches
// of /proc (on Windows the end of the job and the close of the pseudo console, which may wait
// for the reader) run on the blocking pool and the grace period is a wait on this task's
// thread, so nothing here holds a thread or waits behind another session. The program stays unreaped
// while a search may still run, so its session id cannot name a newcomer meanwhile; a plain
// shell, which leaves nobody behind, is reaped right after the first one.
awaitable<void> child_waiter(std::shared_ptr<PtySession::Running> running, platform::PtyChild child) {
    auto exit = child.exited();
    Result<void> exited = co_await std::move(exit);
    running->reader.stop();
    if (exited) {
        auto hangup = std::make_shared<platform::SessionHangup>(child);
        auto search = run_blocking([hangup] { hangup->hang_up(); });
        co_await std::move(search);
        if (hangup->found_any()) {
            auto grace = hangup->wait(kPtyDrainLimit);
            co_await std::move(grace);
            auto kill = run_blocking([hangup] { hangup->kill_rest(); });
            co_await std::move(kill);
        }
        (void)child.reap();  // the exit status is not reported
    }
    // Without a reap here the child's drop kills it and hands it to the central reaper.
}

}  // namespace

RegistryEnvironment system_registry_environment() {
    return {registry_values(platform::machine_environment_key()),
            registry_values(platform::user_environment_key())};
}

std::string default_shell() {
    for (const char* name : {"COMSPEC", "SHELL"}) {
        if (auto value = platform::get_env(name); value && !value->empty()) return *value;
    }
    return std::string(kFallbackShell);
}

PtySession::PtySession(std::vector<std::string> argv, std::string cwd, EnvList env,
                       TerminalSize size, RegistrySource registry)
    : argv_(std::move(argv)),
      cwd_(std::move(cwd)),
      env_(std::move(env)),
      registry_(std::move(registry)),
      size_(size) {}

PtySession::~PtySession() {
    // The output reader holds a reference until it has finished, so a program can still run
    // here only when the runtime shut down before the session's tasks ended.
    if (running_) {
        running_->killer.terminate();
        running_->input.close();
    }
}

std::shared_ptr<PtySession> new_pty_session(std::vector<std::string> argv, std::int64_t cols,
                                            std::int64_t rows, std::optional<std::string> cwd,
                                            const EnvList& extra, RegistrySource registry) {
    std::string home = path_utf8(home_dir());
    std::string dir = cwd && !cwd->empty() ? std::move(*cwd) : home;
    auto env = session_environment(env_pairs(platform::environment_snapshot()), home, extra);
    return std::make_shared<PtySession>(std::move(argv), std::move(dir), std::move(env),
                                        clamp_terminal_size(cols, rows), std::move(registry));
}

Result<void> PtySession::start(OutputSubscriber subscriber, ExitCallback on_exit) {
    TerminalSize size;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The callables given are dropped uncalled as this returns, outside the lock.
        if (subscriber_) return fail("already started");
        subscriber_ = std::make_shared<const OutputSubscriber>(std::move(subscriber));
        on_exit_ = std::move(on_exit);
        size = size_;
    }
    if (argv_.empty()) return fail("empty argv");
    Runtime* runtime = Runtime::current();
    if (!runtime) return fail("no async runtime is running");
    const Executor ex = runtime->executor();

    auto pair = TRY(platform::open_pty(size.rows, size.cols));
    platform::PtyStream reader(ex, TRY(pair.master.reader()));
    platform::PtyStream writer(ex, TRY(pair.master.writer()));

    platform::PtyCommand command;
    command.program = argv_.front();
    command.args.assign(argv_.begin() + 1, argv_.end());
    command.cwd = cwd_;
    command.env = env_entries(
        merge_child_environment(env_pairs(platform::environment_snapshot()),
                                registry_ ? registry_() : RegistryEnvironment{}, env_));
    auto child = TRY(platform::PtyChild::spawn(pair.slave, command));
    pair.slave.reset();  // from now on the output ends when the program's side closes

    auto running = std::make_shared<Running>(std::move(pair.master), child.killer(), child.pid(),
                                             std::move(reader), std::move(writer));
    bool closed_meanwhile;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = running;
        closed_meanwhile = ended_;
    }
    // A close that came while the program was starting found nothing to kill.
    if (closed_meanwhile) running->killer.terminate();

    // The three tasks share one worker's thread and hold no thread of their own.
    spawn_detached(ex, read_output(shared_from_this(), running));
    spawn_detached(ex, input_writer(running));
    spawn_detached(ex, child_waiter(running, std::move(child)));
    return ok();
}

awaitable<void> PtySession::read_output(std::shared_ptr<PtySession> self, std::shared_ptr<Running> running) {
    auto buffer = std::make_unique<char[]>(kPtyReadChunk);
    auto deliver = [&self, &buffer](std::size_t size) {
        std::shared_ptr<const OutputSubscriber> subscriber;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            subscriber = self->subscriber_;
        }
        if (subscriber && *subscriber) (*subscriber)(OutputChunk(buffer.get(), size));
    };
    using Outcome = platform::PtyStream::Outcome;
    for (;;) {
        // Each read waits for the phone's room first, so a delivery never waits.
        auto wait = self->output_room();
        co_await std::move(wait);
        auto next = running->reader.read_some(buffer.get(), kPtyReadChunk);
        Result<platform::PtyStream::Read> read = co_await std::move(next);
        if (!read || read->outcome == Outcome::End) break;
        if (read->outcome == Outcome::Data) {
            deliver(read->size);
            continue;
        }
        // The program has exited: take what is still on its way, then close.
        const auto deadline = std::chrono::steady_clock::now() + kPtyDrainLimit;
        for (;;) {
            auto wait_more = self->output_room();
            co_await std::move(wait_more);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            auto further = running->reader.read_some(buffer.get(), kPtyReadChunk, false,
                                                     std::min<std::chrono::milliseconds>(kPtyDrainIdle, left));
            Result<platform::PtyStream::Read> more = co_await std::move(further);
            if (!more || more->outcome != Outcome::Data) break;
            deliver(more->size);
        }
        break;
    }
    self->finish_output(*running);
}

awaitable<void> PtySession::output_room() {
    OutputGate gate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gate = gate_;
    }
    if (!gate) co_return;
    auto wait = gate();
    co_await std::move(wait);
}

void PtySession::finish_output(Running& running) {
    // Nothing may outlive the session: what is left of the program goes now, so its waiter
    // goes on to the hang-up; then the pseudo terminal is closed and the input writer stopped.
    running.killer.terminate();
    end();
    running.close_terminal();
    running.input.close();
}

void PtySession::end() {
    ExitCallback on_exit;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        ended_ = true;
        on_exit = std::move(on_exit_);
        on_exit_ = nullptr;
    }
    if (on_exit) on_exit();
}

void PtySession::write(std::string_view bytes) {
    std::shared_ptr<Running> running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = running_;
    }
    if (running) running->input.push(std::string(bytes));
}

void PtySession::resize(std::int64_t cols, std::int64_t rows) {
    std::shared_ptr<Running> running;
    TerminalSize size = clamp_terminal_size(cols, rows);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_ = size;
        running = running_;
    }
    if (!running) return;
    std::lock_guard<std::mutex> lock(running->master_mutex);
    if (running->master) (void)running->master->resize(size.rows, size.cols);
}

void PtySession::close() {
    // The session ends here first, so the exit callback runs on this thread and has run when
    // close returns; killing first would let the output reader, seeing the end of the
    // output, take the ending over while close returned early.
    end();
    std::shared_ptr<Running> running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = running_;
    }
    if (running) {
        running->killer.terminate();
        running->input.close();  // for nobody now; a feeder waiting for room goes on
    }
}

asio::awaitable<void> PtySession::input_room() {
    std::shared_ptr<Running> running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = running_;
    }
    if (!running) co_return;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        Handoff<bool> woken(ex);
        if (running->input.room_or_wait(woken.sender())) co_return;
        auto wait = woken.wait();
        co_await std::move(wait);
    }
}

void PtySession::scroll(bool, std::int64_t, std::int64_t) {}

void PtySession::set_second_subscriber(OutputGate gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_.swap(gate);
    // The one replaced goes as this returns, outside the lock.
}

TerminalSize PtySession::terminal_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}

std::optional<int> PtySession::pid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return std::nullopt;
    return running_->pid;
}

}  // namespace vesk
