// Long-poll waits: a request for a state is held until the state's version tag differs from the
// one the phone has, or until its wait runs out. Shared by the direct and the relay dispatcher.
//
// Process-wide, each created on first use: the waiter slots (at most kLongpollSlotsPerKey held
// waits per key), one cache per kind through which the waiters of that kind share their
// computations (served in arrival order, one computation at a time), and the wake-all of state
// changes, which notify_state_changed (async/changes.h) runs from any thread. Waiting costs no CPU:
// a wait sleeps on a timer and on its wake-all registration. Only async code includes this.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/async.h"
#include "async/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "gateway/waitarg.h"

namespace vesk {

inline constexpr std::uint64_t kLongpollSlotsPerKey = 8;            // held waits
inline constexpr auto kLongpollRecheck = std::chrono::seconds(2);   // longest sleep between checks
// A cached state older than this is computed afresh, so a wait that slept a full recheck
// period always sees a new computation (unless another waiter just made one).
inline constexpr auto kLongpollCacheWindow = std::chrono::milliseconds(1999);
// After a wake-up: lets a burst of change notices settle before the state is computed.
inline constexpr auto kLongpollWakeSettle = std::chrono::milliseconds(100);

inline constexpr std::string_view kLongpollKindTui = "tui";
inline constexpr std::string_view kLongpollKindCore = "core";

// One held waiter slot; dropping it gives the slot back. Move-only.
class LongpollSlotGuard {
public:
    LongpollSlotGuard(LongpollSlotGuard&& other) noexcept;
    LongpollSlotGuard& operator=(LongpollSlotGuard&& other) noexcept;
    LongpollSlotGuard(const LongpollSlotGuard&) = delete;
    LongpollSlotGuard& operator=(const LongpollSlotGuard&) = delete;
    ~LongpollSlotGuard();
    const std::string& key() const { return key_; }

private:
    friend std::optional<LongpollSlotGuard> acquire_longpoll_slot(std::string_view key);
    explicit LongpollSlotGuard(std::string key) : key_(std::move(key)) {}
    void release();
    std::string key_;
    bool held_ = true;
};

// A slot under `key` while fewer than kLongpollSlotsPerKey are held; none (and no change) at
// the limit. Never waits.
std::optional<LongpollSlotGuard> acquire_longpoll_slot(std::string_view key);

// One registration on the wake-all of state changes. A wake-up reaches every registration that
// exists at that moment; none is kept for registrations made later. Any thread may wake.
class StateChangeWaiter {
public:
    explicit StateChangeWaiter(const Executor& ex);  // registers
    ~StateChangeWaiter();                            // unregisters
    StateChangeWaiter(const StateChangeWaiter&) = delete;
    StateChangeWaiter& operator=(const StateChangeWaiter&) = delete;

    // Until `deadline` on `clock` or a wake-up since registration (at once when one came);
    // whether woken. Call once.
    awaitable<bool> wait_until(const Clock& clock, SteadyTime deadline);

private:
    awaitable<void> woken();
    std::uint64_t id_;
    Handoff<bool> wake_;
};

// Registrations not yet woken, process-wide (for tests and benchmarks).
std::size_t state_change_waiters();

// The cache that the waiters of one kind share; its handle compares equal per kind.
class LongpollNotifier;
std::shared_ptr<LongpollNotifier> longpoll_notifier(std::string_view kind);

// The version tag of a state: 16 lower-case hexadecimal digits (json_version_tag, base/siphash.h).
std::string state_version_tag(const Json& state);

// Computes a kind's state; may fail (the core kind's daemon calls can).
using LongpollCompute = std::function<awaitable<Result<Json>>()>;

struct LongpollOutcome {
    // The state (never null), or the failure of its computation.
    Result<std::shared_ptr<const Json>> result;
    std::string version;   // the state's tag; empty with a failure
    bool waited = true;    // false only when a wait was asked for and no slot was free
};

// The generic wait. Without `wait` or with an empty `v`, `compute` runs once, around the
// cache. Otherwise a slot under `slot_key` is taken (none free: one run, waited false) and the
// wait loops: register on the wake-all, take the kind's cache (in arrival order), reuse its
// state when no change was counted since it was computed and it is neither older than
// kLongpollCacheWindow nor older than this wait, else compute it; answer when the tag differs
// from `v` or the deadline has come; else sleep up to kLongpollRecheck or until woken (then
// kLongpollWakeSettle more). A failure ends the wait at once and leaves the cache as it was.
// Abandoning the wait (its task aborted) gives back the slot and the cache, and drops a
// computation in progress without touching the cache.
awaitable<LongpollOutcome> longpoll_wait(std::string kind, std::string slot_key,
                                         std::optional<std::chrono::nanoseconds> wait, std::string v,
                                         LongpollCompute compute, const Clock& clock = real_clock());

// The text of a failed computation, "{}({})" with the Python repr of the error's text: an
// operating-system failure (an error with an OS code, or of type "OSError") as
// "OSError('...')", any other as "CoreError('...')".
std::string longpoll_error_text(Error failure);

// {"ok": true, "result": <state>, "version": <tag>, "waited": <bool>} of a successful outcome;
// for a failed one, {"ok": false, "error": longpoll_error_text(...)}.
Json longpoll_answer(const LongpollOutcome& outcome);

}  // namespace vesk
