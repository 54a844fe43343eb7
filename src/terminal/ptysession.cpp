// PtySession: see ptysession.h.
#include "terminal/ptysession.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "async/async.h"
#include "platform/env.h"
#include "platform/regenv.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "state/paths.h"

namespace vesk {

namespace {

constexpr std::string_view kFallbackShell = "/bin/sh";

// First-in first-out queue of input between the callers and the input writer. It takes
// whatever it is given; the bytes it holds (those being written included) are counted, so
// that feeders can wait for room (room_or_wait).
class InputQueue {
public:
    // False (the bytes are dropped) once the writer has stopped.
    bool push(std::string bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return false;
            pending_ += bytes.size();
            items_.push_back(std::move(bytes));
        }
        ready_.notify_one();
        return true;
    }
    // The next bytes; none once the queue is closed. The writer calls written() after them.
    std::optional<std::string> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (closed_) return std::nullopt;
        auto bytes = std::move(items_.front());
        items_.pop_front();
        return bytes;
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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
            woken.swap(room_waiters_);
            pending_ = 0;
        }
        ready_.notify_all();
        for (const auto& waiter : woken) waiter.send(true);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> items_;
    std::size_t pending_ = 0;  // bytes pushed and not yet written
    std::vector<HandoffSender<bool>> room_waiters_;
    bool closed_ = false;
};

}  // namespace

// What a successful start adds: shared by the session and its threads.
struct PtySession::Running {
    Running(platform::PtyMaster m, platform::PtyKiller k, int p)
        : master(std::move(m)), killer(std::move(k)), pid(p) {}
    std::mutex master_mutex;                  // around resizing and closing
    std::optional<platform::PtyMaster> master;  // none once the output is drained
    platform::PtyKiller killer;
    InputQueue input;
    int pid;

    void close_terminal() {
        std::lock_guard<std::mutex> lock(master_mutex);
        master.reset();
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
    // here only after a start whose threads could not all be started.
    if (running_) {
        running_->killer.terminate();
        running_->input.close();
    }
}

std::shared_ptr<PtySession> new_pty_session(std::vector<std::string> argv, std::int64_t cols,
                                            std::int64_t rows, std::optional<std::string> cwd,
                                            const EnvList& extra, RegistrySource registry) {
    std::string home = home_dir().string();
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

    auto pair = TRY(platform::open_pty(size.rows, size.cols));
    auto reader = TRY(pair.master.reader());
    auto writer = TRY(pair.master.writer());
    // Raised when the program has exited or the output has ended; held by the threads only.
    auto stop = std::make_shared<platform::PtyStop>(TRY(platform::PtyStop::create()));

    platform::PtyCommand command;
    command.program = argv_.front();
    command.args.assign(argv_.begin() + 1, argv_.end());
    command.cwd = cwd_;
    command.env = env_entries(
        merge_child_environment(env_pairs(platform::environment_snapshot()),
                                registry_ ? registry_() : RegistryEnvironment{}, env_));
    auto child = TRY(platform::PtyChild::spawn(pair.slave, command));
    pair.slave.reset();  // from now on the output ends when the program's side closes

    auto running = std::make_shared<Running>(std::move(pair.master), child.killer(), child.pid());
    bool closed_meanwhile;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = running;
        closed_meanwhile = ended_;
    }
    // A close that came while the program was starting found nothing to kill.
    if (closed_meanwhile) running->killer.terminate();

    auto self = shared_from_this();
    try {
        std::thread([running, stop, writer = std::move(writer)]() mutable {
            while (auto bytes = running->input.pop()) {
                if (!writer.write_all(*bytes, *stop)) break;
                running->input.written(bytes->size());
            }
            running->input.close();
        }).detach();
        std::thread([self, running, stop, reader = std::move(reader)]() mutable {
            auto buffer = std::make_unique<char[]>(kPtyReadChunk);
            auto deliver = [&self, &buffer](std::size_t size) {
                std::shared_ptr<const OutputSubscriber> subscriber;
                {
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    subscriber = self->subscriber_;
                }
                if (subscriber && *subscriber) (*subscriber)(OutputChunk(buffer.get(), size));
            };
            using Outcome = platform::PtyEnd::Outcome;
            for (;;) {
                auto read = reader.read_some(buffer.get(), kPtyReadChunk, stop.get());
                if (!read || read->outcome == Outcome::End) break;
                if (read->outcome == Outcome::Data) {
                    deliver(read->size);
                    continue;
                }
                // The program has exited: take what is still on its way, then close.
                auto deadline = std::chrono::steady_clock::now() + kPtyDrainLimit;
                for (;;) {
                    auto more = reader.read_some(buffer.get(), kPtyReadChunk, nullptr, kPtyDrainIdle);
                    if (!more || more->outcome != Outcome::Data) break;
                    deliver(more->size);
                    if (std::chrono::steady_clock::now() >= deadline) break;
                }
                break;
            }
            reader.close();
            self->finish_output(*running);
            stop->raise();
        }).detach();
        std::thread([stop, child = std::move(child)]() mutable {
            // The exit status is not reported. Jobs the shell left behind end with it.
            (void)child.wait_and_reap(kPtyDrainLimit);
            stop->raise();
        }).detach();
    } catch (const std::system_error& e) {
        // Threads already started stop once the program is gone.
        running->killer.terminate();
        running->input.close();
        stop->raise();
        return fail(std::string("cannot start a terminal thread: ") + e.what());
    }
    return ok();
}

void PtySession::finish_output(Running& running) {
    // Nothing may outlive the session: what is left of the program goes now, so the exit
    // waiter ends too; then the pseudo terminal is closed and the input writer stopped.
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

void PtySession::set_second_subscriber(OutputGate gate) { gate = nullptr; }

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
