#include "relay/output.h"

#include <utility>

namespace vesk {

Signal::Wait::Wait(Signal& signal, const Executor& ex) : signal_(signal), handoff_(ex) {
    std::lock_guard<std::mutex> lock(signal.mutex_);
    if (signal.permit_) {
        signal.permit_ = false;
        ready_ = true;
    } else {
        id_ = ++signal.next_id_;
        signal.waiters_.push_back(Entry{id_, handoff_.sender()});
    }
}

Signal::Wait::~Wait() {
    if (!ready_) signal_.forget(id_);
}

awaitable<void> Signal::Wait::wait() {
    if (ready_) co_return;
    auto woken = handoff_.wait();
    (void)co_await std::move(woken);
    ready_ = true;
}

Signal::Wait Signal::register_wait(const Executor& ex) { return Wait(*this, ex); }

void Signal::wake_one() {
    std::optional<HandoffSender<bool>> woken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiters_.empty()) {
            permit_ = true;
            return;
        }
        woken.emplace(std::move(waiters_.front().sender));
        waiters_.pop_front();
    }
    woken->send(true);
}

void Signal::wake_all() {
    std::list<Entry> woken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken.swap(waiters_);
    }
    for (auto& entry : woken) entry.sender.send(true);
}

void Signal::forget(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.remove_if([id](const Entry& e) { return e.id == id; });
}

bool push_bounded_output(OutputQueue<OutputItem>& queue, OutputItem item) {
    return queue.push_bounded(std::move(item));
}

void push_output(OutputQueue<MainOutputItem>& queue, MainOutputItem item) { queue.push(std::move(item)); }

void stop_relay_stream(RelayStream& stream) {
    {
        std::lock_guard<std::mutex> lock(stream.pump_mutex);
        stream.pump.abort();
    }
    if (stream.terminal) stream.terminal->close();
}

}  // namespace vesk
