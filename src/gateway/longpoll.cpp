#include "gateway/longpoll.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/changes.h"
#include "base/pytext.h"
#include "base/siphash.h"
#include "base/text.h"

namespace vesk {

namespace {

// ---- Waiter slots ----

struct SlotMap {
    std::mutex mutex;
    std::unordered_map<std::string, std::uint64_t> held;  // a key is present while its count >= 1
};

// Never destroyed: guards may be dropped by tasks that outlive static destruction.
SlotMap& slot_map() {
    static SlotMap* map = new SlotMap;
    return *map;
}

// ---- The wake-all of state changes ----

struct WakeAll {
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, HandoffSender<bool>> registered;

    // Wakes every registration present now. They leave the table as they are woken, so a
    // registration made after this point is not woken by it.
    void wake() {
        std::unordered_map<std::uint64_t, HandoffSender<bool>> woken;
        {
            std::lock_guard<std::mutex> lock(mutex);
            woken.swap(registered);
        }
        // A send only queues the waiter's resumption on its own executor; it never runs it here.
        for (auto& [id, sender] : woken) sender.send(true);
    }
};

// Created on first use, never destroyed (notify_state_changed may run during exit), and
// installed as the change counter's wake-all at that moment.
WakeAll& wake_all() {
    static WakeAll* instance = [] {
        auto* w = new WakeAll;
        set_state_change_waker([w] { w->wake(); });
        return w;
    }();
    return *instance;
}

// ---- The kind's lock ----

// An asynchronous lock whose waiters are served in arrival order: the holder hands it straight
// to the first queued waiter, so no newcomer can overtake the queue. Any thread.
class FifoLock {
public:
    class Hold {
    public:
        explicit Hold(FifoLock* lock) : lock_(lock) {}
        Hold(Hold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() {
            if (lock_) lock_->unlock();
        }

    private:
        FifoLock* lock_;
    };

    awaitable<Hold> lock();

private:
    struct Ticket {
        explicit Ticket(HandoffSender<bool> w) : wake(std::move(w)) {}
        HandoffSender<bool> wake;
        bool granted = false;  // guarded by the lock's mutex
    };

    // Leaves the queue when the waiting task is abandoned; if the lock was handed over in the
    // meantime, hands it on.
    struct Leave {
        FifoLock& lock;
        std::shared_ptr<Ticket> ticket;
        bool dismissed = false;
        ~Leave() {
            if (dismissed) return;
            bool owner = false;
            {
                std::lock_guard<std::mutex> guard(lock.mutex_);
                owner = ticket->granted;
                if (!owner) {
                    auto& q = lock.queue_;
                    q.erase(std::remove(q.begin(), q.end(), ticket), q.end());
                }
            }
            if (owner) lock.unlock();
        }
    };

    void unlock();

    std::mutex mutex_;
    bool held_ = false;                           // a non-empty queue implies held
    std::deque<std::shared_ptr<Ticket>> queue_;
};

awaitable<FifoLock::Hold> FifoLock::lock() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!held_) {
            held_ = true;
            co_return Hold(this);
        }
    }
    auto ex = co_await asio::this_coro::executor;
    Handoff<bool> granted(ex);
    auto ticket = std::make_shared<Ticket>(granted.sender());
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!held_) {
            held_ = true;
            co_return Hold(this);
        }
        queue_.push_back(ticket);
    }
    Leave leave{*this, ticket};
    auto woken = co_await granted.wait();
    (void)woken;
    bool owner = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        owner = ticket->granted;
    }
    // The ticket's sender lives as long as the ticket, so the wait only ends once granted.
    if (!owner) throw asio::system_error(asio::error::operation_aborted);
    leave.dismissed = true;
    co_return Hold(this);
}

void FifoLock::unlock() {
    std::shared_ptr<Ticket> next;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue_.empty()) {
            held_ = false;
            return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
        next->granted = true;
    }
    next->wake.send(true);
}

// ---- The per-kind cache ----

struct CacheEntry {
    SteadyTime computed_at;     // when the computation finished
    std::uint64_t change_count;  // the change counter read before it began
    std::shared_ptr<const Json> state;
    std::string tag;            // of `state`, taken once for all the waiters that reuse it
};

struct NotifierMap {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<LongpollNotifier>> kinds;
};

NotifierMap& notifier_map() {
    static NotifierMap* map = new NotifierMap;
    return *map;
}

// The oldest computation a check may reuse: not before the wait began, and not older than the
// cache window (or none older than now, while the clock is younger than that window).
SteadyTime cache_cutoff(SteadyTime start, SteadyTime now) {
    if (now.time_since_epoch() < kLongpollCacheWindow) return now;
    return std::max(start, now - kLongpollCacheWindow);
}

LongpollOutcome outcome_of(Result<Json> computed, bool waited) {
    if (!computed) return LongpollOutcome{computed.release_error(), std::string(), waited};
    auto state = std::make_shared<const Json>(computed.release_value());
    std::string tag = state_version_tag(*state);
    return LongpollOutcome{std::shared_ptr<const Json>(std::move(state)), std::move(tag), waited};
}

awaitable<LongpollOutcome> compute_once(const LongpollCompute& compute, bool waited) {
    auto op = compute();
    Result<Json> computed = co_await std::move(op);
    co_return outcome_of(std::move(computed), waited);
}

}  // namespace

class LongpollNotifier {
public:
    FifoLock lock;
    std::shared_ptr<const CacheEntry> entry;  // guarded by `lock`; absent until the first computation
};

// ---- Slots ----

LongpollSlotGuard::LongpollSlotGuard(LongpollSlotGuard&& other) noexcept
    : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}

LongpollSlotGuard& LongpollSlotGuard::operator=(LongpollSlotGuard&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::move(other.key_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

LongpollSlotGuard::~LongpollSlotGuard() { release(); }

void LongpollSlotGuard::release() {
    if (!held_) return;
    held_ = false;
    auto& map = slot_map();
    std::lock_guard<std::mutex> lock(map.mutex);
    auto it = map.held.find(key_);
    if (it != map.held.end() && --it->second == 0) map.held.erase(it);
}

std::optional<LongpollSlotGuard> acquire_longpoll_slot(std::string_view key) {
    std::string copy(key);
    auto& map = slot_map();
    std::lock_guard<std::mutex> lock(map.mutex);
    auto [it, inserted] = map.held.try_emplace(copy, 0);
    (void)inserted;
    if (it->second >= kLongpollSlotsPerKey) return std::nullopt;
    ++it->second;
    return LongpollSlotGuard(std::move(copy));
}

// ---- Wake-all ----

StateChangeWaiter::StateChangeWaiter(const Executor& ex) : wake_(ex) {
    auto& w = wake_all();
    std::lock_guard<std::mutex> lock(w.mutex);
    id_ = ++w.next_id;
    w.registered.emplace(id_, wake_.sender());
}

StateChangeWaiter::~StateChangeWaiter() {
    auto& w = wake_all();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.registered.erase(id_);
}

awaitable<void> StateChangeWaiter::woken() {
    auto value = co_await wake_.wait();
    (void)value;
}

awaitable<bool> StateChangeWaiter::wait_until(const Clock& clock, SteadyTime deadline) {
    auto race = with_deadline(clock, deadline, woken());
    const bool woke = co_await std::move(race);
    co_return woke;
}

std::size_t state_change_waiters() {
    auto& w = wake_all();
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.registered.size();
}

// ---- Kinds, tags, arguments, answers ----

std::shared_ptr<LongpollNotifier> longpoll_notifier(std::string_view kind) {
    auto& map = notifier_map();
    std::lock_guard<std::mutex> lock(map.mutex);
    auto& handle = map.kinds[std::string(kind)];
    if (!handle) handle = std::make_shared<LongpollNotifier>();
    return handle;
}

std::string state_version_tag(const Json& state) { return json_version_tag(state); }

std::string longpoll_error_text(Error failure) {
    const bool os_failure = failure.os_code() != 0 || failure.type() == "OSError";
    std::string out = os_failure ? "OSError(" : "CoreError(";
    out += py_repr_str(failure.text());
    out += ')';
    return out;
}

Json longpoll_answer(const LongpollOutcome& outcome) {
    Json answer = Json::object();
    if (!outcome.result) {
        answer["ok"] = false;
        answer["error"] = longpoll_error_text(outcome.result.error());
        return answer;
    }
    answer["ok"] = true;
    answer["result"] = **outcome.result;
    answer["version"] = outcome.version;
    answer["waited"] = outcome.waited;
    return answer;
}

// ---- The wait ----

awaitable<LongpollOutcome> longpoll_wait(std::string kind, std::string slot_key,
                                         std::optional<std::chrono::nanoseconds> wait, std::string v,
                                         LongpollCompute compute, const Clock& clock) {
    if (!wait || v.empty()) {
        auto once = compute_once(compute, true);
        LongpollOutcome outcome = co_await std::move(once);
        co_return outcome;
    }
    std::optional<LongpollSlotGuard> slot = acquire_longpoll_slot(slot_key);
    if (!slot) {
        auto once = compute_once(compute, false);
        LongpollOutcome outcome = co_await std::move(once);
        co_return outcome;
    }
    const std::shared_ptr<LongpollNotifier> notifier = longpoll_notifier(kind);
    const auto ex = co_await asio::this_coro::executor;
    const SteadyTime start = clock.now();
    const SteadyTime deadline = start + *wait;
    while (true) {
        // Registered before the state is examined: a notice from here on ends the sleep below,
        // and one that came earlier has moved the counter past the cache's count.
        StateChangeWaiter waiter(ex);
        const SteadyTime cutoff = cache_cutoff(start, clock.now());
        std::shared_ptr<const CacheEntry> entry;
        {
            auto take = notifier->lock.lock();
            FifoLock::Hold hold = co_await std::move(take);
            const std::uint64_t count = state_change_counter();
            const auto& cached = notifier->entry;
            if (cached && cached->change_count == count && cached->computed_at >= cutoff) {
                entry = cached;
            } else {
                auto op = compute();
                Result<Json> computed = co_await std::move(op);
                if (!computed) co_return LongpollOutcome{computed.release_error(), std::string(), true};
                auto state = std::make_shared<const Json>(computed.release_value());
                std::string tag = state_version_tag(*state);
                entry = std::make_shared<const CacheEntry>(
                    CacheEntry{clock.now(), count, std::move(state), std::move(tag)});
                notifier->entry = entry;
            }
        }
        const SteadyTime checked = clock.now();
        if (entry->tag != v || checked >= deadline)
            co_return LongpollOutcome{entry->state, entry->tag, true};
        const SteadyTime until = std::min(deadline, checked + std::chrono::steady_clock::duration(kLongpollRecheck));
        auto sleep = waiter.wait_until(clock, until);
        const bool woken = co_await std::move(sleep);
        if (woken) {
            auto settle = sleep_for(clock, kLongpollWakeSettle);
            co_await std::move(settle);
        }
    }
}

}  // namespace vesk
