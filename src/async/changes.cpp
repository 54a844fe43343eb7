#include "async/changes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vesk {

namespace {

using Hook = std::shared_ptr<const std::function<void()>>;

std::atomic<std::uint64_t> g_change_counter{0};

// The hooks are swapped under the mutex and run outside it, so a hook may itself install
// hooks or signal again without deadlocking.
struct Hooks {
    std::mutex mutex;
    Hook wake_all;
    Hook wake_watcher;
};

Hooks& hooks() {
    static Hooks instance;
    return instance;
}

Hook make_hook(std::function<void()> f) {
    if (!f) return nullptr;
    return std::make_shared<const std::function<void()>>(std::move(f));
}

Hook load(Hook Hooks::*which) {
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.*which;
}

void store(Hook Hooks::*which, std::function<void()> f) {
    Hook hook = make_hook(std::move(f));
    auto& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    (h.*which).swap(hook);
}

}  // namespace

std::uint64_t state_change_counter() { return g_change_counter.load(std::memory_order_acquire); }

void notify_state_changed() {
    g_change_counter.fetch_add(1, std::memory_order_acq_rel);
    if (Hook wake = load(&Hooks::wake_all)) (*wake)();
}

void set_state_change_waker(std::function<void()> wake_all) {
    store(&Hooks::wake_all, std::move(wake_all));
}

void set_agent_watcher_waker(std::function<void()> wake) {
    store(&Hooks::wake_watcher, std::move(wake));
}

void wake_agent_watcher() {
    if (Hook wake = load(&Hooks::wake_watcher)) (*wake)();
}

}  // namespace vesk
