// The log queue itself, portable C++: a deque under a mutex, a condition variable for the
// writer and one for drain(), and the writer thread. Only the write differs per system
// (logwrite.h).
#include "platform/logqueue.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/logwrite.h"

namespace vesk::platform {

namespace {

struct Entry {
    int fd = -1;
    std::string text;
    std::uint64_t seq = 0;
};

std::string dropped_line(std::size_t count) { return std::to_string(count) + " log lines dropped\n"; }

}  // namespace

struct LogQueue::State {
    State(int out, int err, std::size_t limit) : out_fd(out), err_fd(err), bound(limit) {}

    const int out_fd;
    const int err_fd;
    const std::size_t bound;

    std::mutex lock;
    std::condition_variable wake;     // the writer: a text, a drop to report, or the end
    std::condition_variable written;  // drain(): the writer finished a write
    std::deque<Entry> queue;
    std::size_t queued_bytes = 0;
    std::size_t dropped = 0;          // texts dropped since the last report was queued
    std::uint64_t queued_seq = 0;     // the last text queued
    std::uint64_t written_seq = 0;    // the last text written
    bool keep_all = false;
    bool stopping = false;
    bool no_writer = false;           // the thread could not be started: texts go out at once

    // Under `lock`.
    void queue_report() {
        Entry report{out_fd, dropped_line(dropped), ++queued_seq};
        queued_bytes += report.text.size();
        queue.push_back(std::move(report));
        dropped = 0;
    }

    void push(int fd, std::string_view text) {
        if (text.empty()) return;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (stopping) return;
            if (no_writer) {
                write_log_text(fd, text);
                return;
            }
            if (!keep_all && queued_bytes + text.size() > bound) {
                ++dropped;
                wake.notify_one();  // an idle writer reports a text too long for the queue
                return;
            }
            if (dropped > 0) queue_report();
            queued_bytes += text.size();
            queue.push_back(Entry{fd, std::string(text), ++queued_seq});
        }
        wake.notify_one();
    }

    // The writer thread: the oldest texts of one stream, joined into one write, until the end.
    static void run(const std::shared_ptr<State>& self) {
        State& s = *self;
        std::unique_lock<std::mutex> hold(s.lock);
        for (;;) {
            s.wake.wait(hold, [&] { return s.stopping || !s.queue.empty() || s.dropped > 0; });
            if (s.stopping) return;
            if (s.queue.empty()) s.queue_report();  // the drops came last: reported as soon as they are seen
            const int fd = s.queue.front().fd;
            std::string batch;
            std::uint64_t last = 0;
            while (!s.queue.empty() && s.queue.front().fd == fd &&
                   (batch.empty() || batch.size() + s.queue.front().text.size() <= kLogWriteBytes)) {
                Entry& next = s.queue.front();
                batch += next.text;
                last = next.seq;
                s.queued_bytes -= next.text.size();
                s.queue.pop_front();
            }
            hold.unlock();
            write_log_text(fd, batch);
            hold.lock();
            s.written_seq = last;
            s.written.notify_all();
        }
    }
};

LogQueue::LogQueue(int out_fd, int err_fd, std::size_t bound)
    : state_(std::make_shared<State>(out_fd, err_fd, bound)) {
    try {
        // Detached: a writer stuck in a write must hold up neither this object's end nor the
        // process's exit. It keeps the state alive as long as it runs.
        std::thread([state = state_] { State::run(state); }).detach();
    } catch (const std::system_error&) {
        state_->no_writer = true;
    }
}

LogQueue::~LogQueue() {
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->stopping = true;
        state_->queue.clear();
    }
    state_->wake.notify_all();
    state_->written.notify_all();
}

void LogQueue::out(std::string_view text) { state_->push(state_->out_fd, text); }

void LogQueue::err(std::string_view text) { state_->push(state_->err_fd, text); }

void LogQueue::keep_every_text(bool on) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->keep_all = on;
}

bool LogQueue::drain(std::chrono::milliseconds limit) {
    State& s = *state_;
    std::unique_lock<std::mutex> hold(s.lock);
    const std::uint64_t target = s.queued_seq;
    return s.written.wait_for(hold, limit, [&] {
        return s.stopping || s.no_writer || (s.written_seq >= target && s.dropped == 0);
    });
}

namespace {

// The queue of the process, made on first use and never destroyed: a writer still stuck in a
// write at the exit must find it there.
LogQueue& process_log_queue() {
    static LogQueue* queue = new LogQueue(kStandardOutputFd, kStandardErrorFd);
    return *queue;
}

}  // namespace

QueuedStdConsole::QueuedStdConsole() {
    LogQueue& queue = process_log_queue();
    queue.keep_every_text(false);
    route_std_console(&queue);
}

QueuedStdConsole::~QueuedStdConsole() {
    LogQueue& queue = process_log_queue();
    if (queue.drain(kLogDrainLimit)) {
        route_std_console(nullptr);
        queue.keep_every_text(false);
    }
}

void QueuedStdConsole::keep_last_lines() { process_log_queue().keep_every_text(true); }

}  // namespace vesk::platform
