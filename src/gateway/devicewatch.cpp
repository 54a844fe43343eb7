// The watch on the devices of open terminal sockets: see devicewatch.h.
#include "gateway/devicewatch.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "async/taskguard.h"
#include "gateway/auth.h"
#include "platform/filestamp.h"
#include "runtime/runtime.h"
#include "state/state.h"
#include "state/tokens.h"

namespace vesk {

namespace {

struct Watcher {
    std::uint64_t id = 0;
    std::string digest;  // sha256_hex of the token
    DeviceGone gone;
    // The device's `expires` at the last reading; none before the first one.
    std::optional<double> expires;
};

}  // namespace

struct DeviceWatch::Shared {
    explicit Shared(std::shared_ptr<SharedStateStore> s) : store(std::move(s)) {}

    const std::shared_ptr<SharedStateStore> store;
    // Held from taking watchers off the list until their callbacks have run, and by unwatch:
    // once unwatch has returned, the callback is not running and never will.
    std::mutex calling;
    mutable std::mutex mutex;  // the fields below
    std::vector<Watcher> watchers;
    std::uint64_t next_id = 1;
    bool recheck = false;  // read the file at the next look, whatever its stamp says
    std::optional<platform::FileStamp> stamp;  // of the file the last reading read
    TaskGuard task;                            // while there is something to watch
    bool starting = false;                     // a watch() is starting the task
    std::optional<HandoffSender<bool>> wake;   // the task's current wait

    // Under `mutex`: whether the next look must read the file.
    bool must_read_locked(const std::optional<platform::FileStamp>& now_stamp, double now) const {
        if (recheck || now_stamp != stamp) return true;
        for (const Watcher& w : watchers) {
            if (!w.expires || *w.expires < now) return true;
        }
        return false;
    }
};

namespace {

// One look at the state file, on the blocking pool. Devices found gone are taken off the
// list; their callbacks run after every lock is let go.
void look(DeviceWatch::Shared& shared) {
    auto stamped = platform::file_stamp(shared.store->store.path());
    const std::optional<platform::FileStamp> now_stamp =
        stamped.ok() ? *stamped : std::optional<platform::FileStamp>();
    const double now = static_cast<double>(unix_now());
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (!shared.must_read_locked(now_stamp, now)) return;
        shared.recheck = false;
    }

    // A copy of the devices as the file has them now; a file that cannot be read changes
    // nothing (the request that meets it reports it).
    Json data;
    {
        std::lock_guard<std::mutex> store_lock(shared.store->mutex);
        if (!reload_state(shared.store->store)) return;
        data = shared.store->store.data();
    }

    std::lock_guard<std::mutex> calling(shared.calling);
    std::vector<DeviceGone> gone;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.stamp = now_stamp;
        std::erase_if(shared.watchers, [&](Watcher& w) {
            const Json* device = device_with_hash(data, w.digest);
            const double expires = device != nullptr ? device_expires(*device) : 0.0;
            if (device != nullptr && expires >= now) {
                w.expires = expires;
                return false;
            }
            gone.push_back(std::move(w.gone));
            return true;
        });
    }
    for (auto& call : gone) {
        if (call) call();
    }
}

awaitable<void> watch_task(std::shared_ptr<DeviceWatch::Shared> shared) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        Handoff<bool> woken(ex);
        bool asked = false;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->watchers.empty()) {
                shared->wake.reset();
                shared->task = TaskGuard();  // lets go of this task's own guard; it ends here
                co_return;
            }
            shared->wake = woken.sender();
            asked = shared->recheck;
        }
        if (!asked) {
            auto wait = with_timeout(real_clock(), kDeviceRecheckInterval, woken.wait());
            auto waited = co_await std::move(wait);
            (void)waited;
        }
        auto job = spawn_blocking([shared] { look(*shared); });
        auto done = co_await std::move(job);
        (void)done;
    }
}

}  // namespace

DeviceWatchHandle::DeviceWatchHandle(DeviceWatchHandle&& other) noexcept
    : watch_(std::move(other.watch_)), id_(std::exchange(other.id_, 0)) {}

DeviceWatchHandle& DeviceWatchHandle::operator=(DeviceWatchHandle&& other) noexcept {
    if (this != &other) {
        if (watch_) watch_->unwatch(id_);
        watch_ = std::move(other.watch_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

DeviceWatchHandle::~DeviceWatchHandle() {
    if (watch_) watch_->unwatch(id_);
}

DeviceWatch::DeviceWatch(std::shared_ptr<SharedStateStore> store)
    : shared_(std::make_shared<Shared>(std::move(store))) {}

DeviceWatch::~DeviceWatch() {
    TaskGuard task;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        task = std::move(shared_->task);
    }
}

DeviceWatchHandle DeviceWatch::watch(const std::string& token, DeviceGone gone) {
    std::uint64_t id = 0;
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        id = shared_->next_id++;
        shared_->watchers.push_back(Watcher{id, sha256_hex(token), std::move(gone), std::nullopt});
        start = !shared_->starting && (shared_->task.empty() || shared_->task.finished());
        if (start) shared_->starting = true;
    }
    // Started outside the lock: on a runtime worker the task's first steps may run right
    // here, and they take the lock.
    if (start) {
        TaskGuard task;
        if (Runtime* runtime = Runtime::current()) {
            task = spawn_on(runtime->executor(), watch_task(shared_));
        }
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->task = std::move(task);
        shared_->starting = false;
    }
    return DeviceWatchHandle(shared_from_this(), id);
}

void DeviceWatch::recheck_now() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->recheck = true;
    if (shared_->wake) shared_->wake->send(true);
}

std::size_t DeviceWatch::watched() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->watchers.size();
}

void DeviceWatch::unwatch(std::uint64_t id) {
    std::lock_guard<std::mutex> calling(shared_->calling);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::erase_if(shared_->watchers, [id](const Watcher& w) { return w.id == id; });
}

}  // namespace vesk
