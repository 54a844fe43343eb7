// The record the gateway's and the relay bridge's push side works from: the computer's short
// name, the process's one state store, where to report, a lock for one holder at a time, and
// whether the devices served are the relay-paired ones. Made once by `serve` and `relay run`,
// and once per request by the push test; never changed after it is made (the lock aside).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/async.h"
#include "state/state.h"

namespace vesk {

// The one state store of a long-running process, shared by all its tasks. A task holds
// `mutex` for a whole store operation (lock, reload, change, save) and always takes it before
// the file lock `state.json.lock`.
struct SharedStateStore {
    explicit SharedStateStore(StateStore opened) : store(std::move(opened)) {}
    std::mutex mutex;
    StateStore store;
};

// An asynchronous lock with room for one holder. A waiting task is suspended, not its thread;
// a wait can be cancelled like any other, and a cancelled waiter never keeps the lock from the
// others.
class AsyncLock {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        bool owns() const { return lock_ != nullptr; }
        void unlock();

    private:
        friend class AsyncLock;
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        AsyncLock* lock_ = nullptr;
    };

    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // Waits until the lock is free and takes it.
    awaitable<Guard> lock();
    // Takes the lock when it is free; none otherwise.
    std::optional<Guard> try_lock();

private:
    void release();

    std::mutex mutex_;
    bool held_ = false;
    // Waiters are woken all at once on every release and race for the lock again, so a waiter
    // that has gone (cancelled) cannot swallow the hand-over.
    std::deque<HandoffSender<bool>> waiters_;
};

using HostLog = std::function<void(std::string_view line)>;

struct HostContext {
    std::string host_label;
    std::shared_ptr<SharedStateStore> state_store;
    HostLog log;
    mutable AsyncLock lock;
    bool relay_mode = false;
};

// Reads the computer name (platform::computer_name) now for the label; the lock starts free.
// Never fails.
std::shared_ptr<const HostContext> new_host_context(std::shared_ptr<SharedStateStore> state_store,
                                                    bool relay_mode, HostLog log);

// The label of a computer name: the text before its first "."; "" when none or not valid
// UTF-8.
std::string host_label_of(const std::optional<std::string>& computer_name);

// The log of `serve` and `relay run`: the line and a line feed to standard output in one
// write under the stream's lock, then a flush.
HostLog stdout_host_log();
// The log of the push test: nothing.
HostLog silent_host_log();

}  // namespace vesk
