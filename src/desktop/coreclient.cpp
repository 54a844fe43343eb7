// The core daemon client.
//
// Each daemon has three detached tasks: a reader that completes the waiting calls from the
// daemon's output, a writer for the request lines that the pipe did not take at once (see
// DaemonInput), and a watchdog that fails the calls whose time is up. The calls waiting on a
// daemon belong to that daemon: its reader completes only its own calls when its output ends.
#include "desktop/coreclient.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "async/taskguard.h"
#include "desktop/corewire.h"
#include "platform/pipestream.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "tavro/progfind.h"

namespace vesk {

namespace {

using platform::ChildOptions;
using platform::ChildProcess;
using platform::Fd;
using platform::PipeStream;
using platform::Stdio;

// Variables of the gateway that the daemon must not inherit (a case-sensitive prefix).
constexpr std::string_view kDaemonEnvDroppedPrefix = "TVC_";
// A line buffer grown past this by one long reply is given back once that reply is handled.
constexpr std::size_t kReaderKeptLineBytes = 64 * 1024;

constexpr std::string_view kTimeoutError = "TimeoutError";
constexpr std::string_view kConnectionResetError = "ConnectionResetError";
constexpr std::string_view kBrokenPipeError = "BrokenPipeError";

}  // namespace

namespace detail {

struct CoreOutcome {
    enum class Kind { Result, Failed, Own };
    Kind kind = Kind::Result;
    Json result;       // Result
    std::string text;  // Failed: the message; Own: the name of the client's own failure

    static CoreOutcome failed(std::string message) { return {Kind::Failed, nullptr, std::move(message)}; }
    static CoreOutcome own(std::string_view name) { return {Kind::Own, nullptr, std::string(name)}; }
};

}  // namespace detail

namespace {

using Outcome = detail::CoreOutcome;

// The calls that wait for replies from one daemon: request id to reply slot and deadline.
// Ids rise with time, so the first entry holds the nearest deadline (give or take the moments
// between two callers taking their ids).
class PendingCalls {
public:
    // False once the daemon's output has ended: no reply can come any more.
    bool insert(std::int64_t id, SteadyTime deadline, HandoffSender<Outcome> slot) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (closed_) return false;
        slots_.insert_or_assign(id, Entry{deadline, std::move(slot)});
        return true;
    }
    void remove(std::int64_t id) {
        std::optional<Entry> gone;  // dropped after the lock
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = slots_.find(id);
        if (found == slots_.end()) return;
        gone.emplace(std::move(found->second));
        slots_.erase(found);
    }
    // Hands `outcome` to the call `id` if it still waits; a call that has ended is skipped.
    void complete(std::int64_t id, Outcome outcome) {
        std::optional<Entry> entry;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto found = slots_.find(id);
            if (found == slots_.end()) return;
            entry.emplace(std::move(found->second));
            slots_.erase(found);
        }
        entry->slot.send(std::move(outcome));
    }
    // The end of the daemon's output: every waiting call fails with kCoreConnectionClosed.
    void close() {
        std::map<std::int64_t, Entry> waiting;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            closed_ = true;
            waiting.swap(slots_);
        }
        for (auto& [id, entry] : waiting) entry.slot.send(Outcome::failed(std::string(kCoreConnectionClosed)));
    }
    // No call can come any more (the daemon's link is gone): the watchdog may end.
    void retire() {
        std::lock_guard<std::mutex> hold(mutex_);
        retired_ = true;
    }
    // The watchdog's side: when to look next (the nearest deadline, else one time limit from
    // `now`, since no call queued later can expire sooner); none once retired and empty.
    std::optional<SteadyTime> next_look(SteadyTime now) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (slots_.empty()) {
            if (retired_) return std::nullopt;
            return now + kCoreReplyTimeout;
        }
        return slots_.begin()->second.deadline;
    }
    // Fails every call whose deadline has come with the client's own TimeoutError.
    void expire(SteadyTime now) {
        std::vector<Entry> expired;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (auto it = slots_.begin(); it != slots_.end() && it->second.deadline <= now;) {
                expired.push_back(std::move(it->second));
                it = slots_.erase(it);
            }
        }
        for (Entry& entry : expired) entry.slot.send(Outcome::own(kTimeoutError));
    }

private:
    struct Entry {
        SteadyTime deadline;
        HandoffSender<Outcome> slot;
    };
    std::mutex mutex_;
    std::map<std::int64_t, Entry> slots_;
    bool closed_ = false;
    bool retired_ = false;
};

// Held by a waiting request: its slot leaves the map however the request ends.
class PendingCallGuard {
public:
    PendingCallGuard(std::shared_ptr<PendingCalls> calls, std::int64_t id) : calls_(std::move(calls)), id_(id) {}
    ~PendingCallGuard() { calls_->remove(id_); }
    PendingCallGuard(const PendingCallGuard&) = delete;
    PendingCallGuard& operator=(const PendingCallGuard&) = delete;

private:
    std::shared_ptr<PendingCalls> calls_;
    std::int64_t id_;
};

std::string_view write_failure_name(const Error& e) {
    return e.kind() == ErrorKind::ConnectionReset ? kConnectionResetError : kBrokenPipeError;
}

// One daemon's standard input. A call writes its line itself, at once and without waiting,
// when the pipe takes it whole and nothing is queued before it; otherwise the line (or what is
// left of it) is queued for the writer task, which writes the queue in order, and the calls
// write nothing until the queue is empty again. So lines never interleave, and a call that is
// abandoned or times out never leaves half a line behind.
class DaemonInput {
public:
    DaemonInput(const Executor& ex, Fd fd) : pipe_(std::in_place, ex, std::move(fd)) {
        if (!pipe_->is_open()) failure_.emplace(kBrokenPipeError);
    }

    // Writes or queues one line; the name of the failure instead when writing failed, now or
    // before.
    std::optional<std::string> push(std::int64_t id, std::string_view line) {
        std::optional<HandoffSender<bool>> wake;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (failure_) return failure_;
            if (!queued_for_writer_) {
                auto written = pipe_->try_write(line);
                if (!written) {
                    failure_.emplace(write_failure_name(written.error()));
                    return failure_;
                }
                if (*written == line.size()) return std::nullopt;
                line.remove_prefix(*written);
                queued_for_writer_ = true;
                wake.swap(wake_);
            }
            queued_.append(line);
            ids_.push_back(id);
        }
        if (wake) wake->send(true);
        return std::nullopt;
    }
    // No more lines will come: the writer ends once it has written what is queued.
    void close() {
        std::optional<HandoffSender<bool>> wake;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            closed_ = true;
            wake.swap(wake_);
        }
        if (wake) wake->send(true);
    }

    // The writer task: writes the queue until the input closes. A failed write fails the
    // calls whose lines it held or that were queued behind them, and every later one, with
    // the client's own failure name.
    awaitable<void> run_writer(std::shared_ptr<PendingCalls> calls) {
        // The pipe is an object of the runtime: it goes with this task, however the task ends
        // (the runtime destroys it at shutdown), never later with the client.
        struct ReleasePipe {
            DaemonInput& input;
            ~ReleasePipe() { input.release_pipe(); }
        } release{*this};
        std::string bytes;
        std::vector<std::int64_t> ids;
        for (;;) {
            bytes.clear();
            ids.clear();
            auto taking = next(bytes, ids);
            if (!co_await std::move(taking)) break;
            auto writing = pipe_->write_all(bytes);
            auto written = co_await std::move(writing);
            if (!written) {
                const std::string_view name = write_failure_name(written.error());
                for (std::int64_t id : fail(name)) calls->complete(id, Outcome::own(name));
                for (std::int64_t id : ids) calls->complete(id, Outcome::own(name));
                break;
            }
        }
    }

private:
    // Everything queued, swapped into `bytes` and `ids`; false once closed and drained. With
    // the queue empty, the calls write for themselves again.
    awaitable<bool> next(std::string& bytes, std::vector<std::int64_t>& ids) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            Handoff<bool> woken(ex);
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (!queued_.empty()) {
                    bytes.swap(queued_);
                    ids.swap(ids_);
                    co_return true;
                }
                queued_for_writer_ = false;
                if (closed_) co_return false;
                wake_.emplace(woken.sender());
            }
            auto waiting = woken.wait();
            co_await std::move(waiting);
        }
    }
    void release_pipe() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!failure_) failure_.emplace(kBrokenPipeError);
        pipe_.reset();
    }
    // Later lines fail at once with `name`; gives the ids still queued.
    std::vector<std::int64_t> fail(std::string_view name) {
        std::lock_guard<std::mutex> hold(mutex_);
        failure_.emplace(name);
        queued_.clear();
        std::vector<std::int64_t> queued;
        queued.swap(ids_);
        return queued;
    }

    std::mutex mutex_;
    // Written by the calls only while no line is queued; gone (with a failure set) once the
    // writer task has ended.
    std::optional<PipeStream> pipe_;
    std::string queued_;
    std::vector<std::int64_t> ids_;         // the calls whose lines are queued
    bool queued_for_writer_ = false;        // from the first queued line until the queue is written
    bool closed_ = false;
    std::optional<std::string> failure_;
    std::optional<HandoffSender<bool>> wake_;
};

void deliver_reply(PendingCalls& calls, std::string_view line) {
    auto reply = parse_core_reply(line);
    if (!reply) return;  // not JSON, a notification, an id of no call
    if (reply->failed) {
        calls.complete(reply->id, Outcome::failed(std::move(reply->message)));
    } else {
        calls.complete(reply->id, Outcome{Outcome::Kind::Result, std::move(reply->result), {}});
    }
}

// The daemon process, shared by the client and the reader of its output; the mutex guards
// every look at its exit.
struct DaemonProcess {
    explicit DaemonProcess(ChildProcess started) : child(std::move(started)) {}
    std::mutex mutex;
    ChildProcess child;  // not killed when dropped: a replaced daemon goes to the reaper
};

// Reaps a daemon whose output has ended, once it has exited; one that lives on is left to the
// client (the next call sees whether it still runs).
awaitable<void> reap_ended_daemon(std::weak_ptr<DaemonProcess> watched) {
    const SteadyTime until = real_clock().now() + kCoreExitReapWait;
    for (;;) {
        {
            const std::shared_ptr<DaemonProcess> process = watched.lock();
            if (!process) co_return;  // replaced meanwhile: the reaper has it
            std::lock_guard<std::mutex> hold(process->mutex);
            auto exited = process->child.try_wait();
            if (!exited || exited->has_value()) co_return;
        }
        if (real_clock().now() >= until) co_return;
        auto pause = sleep_for(real_clock(), kCoreExitReapPoll);
        co_await std::move(pause);
    }
}

// Reads one daemon's output line by line and completes its calls. At the end of the output
// (or a read error) its waiting calls fail with kCoreConnectionClosed. At a line longer than
// kCoreReplyLineMaxBytes it stops for good, letting go of its buffer and the pipe; the calls
// still waiting then end by their time limit. After the end of the output it reaps the daemon
// once it has exited.
awaitable<void> core_reader_task(Fd output, std::shared_ptr<PendingCalls> calls,
                                 std::weak_ptr<DaemonProcess> process) {
    auto ex = co_await asio::this_coro::executor;
    PipeStream pipe(ex, std::move(output));
    auto buffer = std::make_unique<char[]>(kCoreReadBufferBytes);
    std::string line;
    for (;;) {
        auto reading = pipe.read_some(buffer.get(), kCoreReadBufferBytes);
        auto got = co_await std::move(reading);
        if (!got || *got == 0) break;
        std::string_view chunk(buffer.get(), *got);
        while (!chunk.empty()) {
            const std::size_t feed = chunk.find('\n');
            const std::size_t take = feed == std::string_view::npos ? chunk.size() : feed + 1;
            if (line.size() + take > kCoreReplyLineMaxBytes) co_return;
            if (feed != std::string_view::npos && line.empty()) {
                deliver_reply(*calls, chunk.substr(0, take));  // a whole line in the buffer
            } else {
                line.append(chunk.substr(0, take));
                if (feed != std::string_view::npos) {
                    deliver_reply(*calls, line);
                    line.clear();
                    if (line.capacity() > kReaderKeptLineBytes) std::string().swap(line);
                }
            }
            chunk.remove_prefix(take);
        }
    }
    if (!line.empty()) deliver_reply(*calls, line);  // a last line without its line feed
    calls->close();
    auto reaping = reap_ended_daemon(std::move(process));
    co_await std::move(reaping);
}

awaitable<void> core_writer_task(std::shared_ptr<DaemonInput> input, std::shared_ptr<PendingCalls> calls) {
    auto writing = input->run_writer(std::move(calls));
    co_await std::move(writing);
}

// Ends the calls of one daemon that wait past their deadline. One timer per daemon instead of
// one per call: it sleeps until the nearest deadline, or a whole time limit while none waits.
awaitable<void> core_deadline_task(std::shared_ptr<PendingCalls> calls) {
    for (;;) {
        const auto next = calls->next_look(real_clock().now());
        if (!next) break;
        auto sleeping = real_clock().sleep_until(*next);
        co_await std::move(sleeping);
        calls->expire(real_clock().now());
    }
}

// The gateway's environment, less every variable whose name begins with kDaemonEnvDroppedPrefix.
std::vector<std::string> daemon_environment() {
    std::vector<std::string> env = platform::environment_snapshot();
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with(kDaemonEnvDroppedPrefix); });
    return env;
}

}  // namespace

namespace detail {

// Shared by the daemon's connection and the calls that took it. When the last share goes,
// the daemon's input closes (once the queue is written).
struct CoreLink {
    CoreLink(const Executor& ex, Fd input) : input(std::make_shared<DaemonInput>(ex, std::move(input))) {}
    std::shared_ptr<DaemonInput> input;
    std::shared_ptr<PendingCalls> calls = std::make_shared<PendingCalls>();
    CoreLink(const CoreLink&) = delete;
    CoreLink& operator=(const CoreLink&) = delete;
    ~CoreLink() {
        input->close();
        calls->retire();
    }
};

struct CoreConnection {
    std::shared_ptr<DaemonProcess> process;
    std::shared_ptr<CoreLink> link;
};

}  // namespace detail

bool is_core_start_failure(const Error& error) { return error.os_code() != 0 || error.type() == "OSError"; }

CoreClient::CoreClient(std::optional<std::string> program) : program_(std::move(program)) {}

CoreClient::~CoreClient() = default;

std::shared_ptr<CoreClient> new_core_client() {
    return std::make_shared<CoreClient>(find_program(kCorePathEnv, kCoreProgramNames));
}

std::shared_ptr<CoreClient::Link> CoreClient::live_link() {
    std::lock_guard<std::mutex> hold(connection_mutex_);
    if (!connection_) return nullptr;
    std::lock_guard<std::mutex> looking(connection_->process->mutex);
    auto exited = connection_->process->child.try_wait();
    // A failed question counts as an exit: a new daemon is started.
    if (!exited || exited->has_value()) return nullptr;
    return connection_->link;
}

Result<std::shared_ptr<CoreClient::Link>> CoreClient::start_daemon(const Executor& ex) {
    ChildOptions options;
    options.program = *program_;
    options.args = {"connect"};
    options.env = daemon_environment();
    options.stdin_mode = Stdio::Pipe;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Null;
    options.kill_on_drop = false;
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) return spawned.release_error().with_type("OSError");
    auto process = std::make_shared<DaemonProcess>(spawned.release_value());
    auto link = std::make_shared<Link>(ex, process->child.take_stdin());
    spawn_detached(ex, core_reader_task(process->child.take_stdout(), link->calls, process));
    spawn_detached(ex, core_writer_task(link->input, link->calls));
    spawn_detached(ex, core_deadline_task(link->calls));
    auto fresh = std::make_unique<detail::CoreConnection>(detail::CoreConnection{std::move(process), link});
    {
        std::lock_guard<std::mutex> hold(connection_mutex_);
        connection_.swap(fresh);
    }
    // `fresh` now holds the replaced daemon, if any: it goes to the reaper, not killed.
    return link;
}

awaitable<CoreClient::Outcome> CoreClient::send_request(Link& link, std::string_view method, const Json& params) {
    const std::int64_t id = last_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto ex = co_await asio::this_coro::executor;
    Handoff<Outcome> slot(ex);
    // The time limit runs from the start of the write: a daemon that stops reading cannot
    // hold the call longer than one that stops answering.
    const SteadyTime deadline = real_clock().now() + kCoreReplyTimeout;
    if (!link.calls->insert(id, deadline, slot.sender())) {
        co_return Outcome::failed(std::string(kCoreConnectionClosed));
    }
    PendingCallGuard pending(link.calls, id);
    if (auto failure = link.input->push(id, core_request_line(id, method, params))) {
        co_return Outcome::own(*failure);
    }
    auto waiting = slot.wait();
    auto reply = co_await std::move(waiting);  // the reader, the writer or the watchdog answers
    if (!reply) co_return Outcome::failed(std::string(kCoreConnectionClosed));
    co_return std::move(*reply);
}

Error CoreClient::finish_failed_call(const std::shared_ptr<Link>& link, Outcome outcome) {
    if (outcome.kind != Outcome::Kind::Own) return fail(std::move(outcome.text));
    std::unique_ptr<detail::CoreConnection> ended;
    {
        std::lock_guard<std::mutex> hold(connection_mutex_);
        // Only the daemon this call was sent to; a successor started meanwhile stays.
        if (connection_ && connection_->link == link) ended.swap(connection_);
    }
    if (ended) {
        std::lock_guard<std::mutex> hold(ended->process->mutex);
        (void)ended->process->child.kill();
    }
    return fail("tavro-core did not answer: " + outcome.text);
}

awaitable<Result<Json>> core_call(CoreClient& client, std::string method, Json params) {
    // The daemon's tasks outlive this call: they go on a worker, never on the caller's context,
    // which may be the main thread's (block_on) and stop running once the caller's body ends,
    // leaving every later call on that daemon unanswered and beyond its own time limit.
    Executor ex = co_await asio::this_coro::executor;
    if (Runtime* runtime = Runtime::current()) ex = runtime->executor();
    std::shared_ptr<CoreClient::Link> link;
    {
        std::optional<AsyncLock::Guard> connecting = client.connect_lock_.try_lock();
        if (!connecting) {
            auto locking = client.connect_lock_.lock();
            connecting.emplace(co_await std::move(locking));
        }
        link = client.live_link();
        if (!link) {
            if (!client.program_) co_return fail(std::string(kCoreNotInstalled));
            auto started = client.start_daemon(ex);
            if (!started) co_return started.release_error();
            link = started.release_value();
            // Still under the connect lock: a second caller finds the daemon greeted.
            const Json hello = {{"generation", 1}};
            auto greeting = client.send_request(*link, "hello", hello);
            CoreClient::Outcome greeted = co_await std::move(greeting);
            if (greeted.kind != CoreClient::Outcome::Kind::Result) {
                co_return client.finish_failed_call(link, std::move(greeted));
            }
        }
    }
    auto sending = client.send_request(*link, method, params);
    CoreClient::Outcome outcome = co_await std::move(sending);
    if (outcome.kind == CoreClient::Outcome::Kind::Result) co_return std::move(outcome.result);
    co_return client.finish_failed_call(link, std::move(outcome));
}

}  // namespace vesk
