// The gateway's shared record and its connection slots.
#include "gateway/serverstate.h"

#include <utility>
#include <vector>

#include "gateway/devicewatch.h"
#include "net/writeprogress.h"

namespace vesk {

struct ConnectionSlot::Entry {
    Evict evict;             // empty: never taken
    bool waiting = true;     // no complete request head yet
    SteadyTime since;        // when it began to wait
    bool taken = false;      // a newcomer has it; nothing more to give back
    std::shared_ptr<const WriteProgress> writes;  // none before the stream is there
};

struct ConnectionTable {
    std::mutex mutex;
    std::vector<std::shared_ptr<ConnectionSlot::Entry>> held;  // at most kMaxHttpConnections
};

namespace {

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool present(const std::optional<Path>& path) { return path && !path->empty(); }

using Held = std::vector<std::shared_ptr<ConnectionSlot::Entry>>;

// The unit waiting for a head the longest, among those that may be taken.
Held::iterator longest_waiting(Held& held) {
    auto oldest = held.end();
    for (auto it = held.begin(); it != held.end(); ++it) {
        const ConnectionSlot::Entry& e = **it;
        if (!e.waiting || !e.evict) continue;
        if (oldest == held.end() || e.since < (*oldest)->since) oldest = it;
    }
    return oldest;
}

// The unit inside a request whose answer write has stalled the longest, at least
// kStalledWriterEvictAfter up to `now`.
Held::iterator longest_stalled(Held& held, SteadyTime now) {
    auto oldest = held.end();
    SteadyTime oldest_since{};
    for (auto it = held.begin(); it != held.end(); ++it) {
        const ConnectionSlot::Entry& e = **it;
        if (e.waiting || !e.evict || !e.writes) continue;
        const auto since = e.writes->stalled_since();
        if (!since || now - *since < kStalledWriterEvictAfter) continue;
        if (oldest == held.end() || *since < oldest_since) {
            oldest = it;
            oldest_since = *since;
        }
    }
    return oldest;
}

}  // namespace

ServerState::ServerState(const ServerOptions& options, std::shared_ptr<SharedStateStore> store_in,
                         TavroLocator tavro_in)
    : bind(options.bind),
      public_url(options.public_url),
      cert(options.cert),
      key(options.key),
      port(options.port),
      insecure(options.insecure),
      base_url(without_trailing_slashes(options.public_url)),
      tls(present(options.cert) && present(options.key)),
      store(std::move(store_in)),
      tavro(std::move(tavro_in)),
      device_watch(std::make_shared<DeviceWatch>(store)),
      connections(std::make_unique<ConnectionTable>()),
      slots(std::make_unique<ServerSlots>()) {}

ServerState::~ServerState() = default;

std::optional<ConnectionSlot> ConnectionSlot::acquire(const ServerStatePtr& state, Evict evict) {
    auto entry = std::make_shared<Entry>();
    entry->evict = std::move(evict);
    const SteadyTime now = real_clock().now();
    entry->since = now;
    Evict victim_evict;
    {
        ConnectionTable& table = *state->connections;
        std::lock_guard<std::mutex> lock(table.mutex);
        if (table.held.size() >= kMaxHttpConnections) {
            auto victim = longest_waiting(table.held);
            if (victim == table.held.end()) victim = longest_stalled(table.held, now);
            if (victim == table.held.end()) return std::nullopt;
            (*victim)->taken = true;
            victim_evict = std::move((*victim)->evict);
            table.held.erase(victim);
        }
        table.held.push_back(entry);
        state->connection_count.store(table.held.size(), std::memory_order_release);
    }
    if (victim_evict) victim_evict();
    return ConnectionSlot(state, std::move(entry));
}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : state_(std::move(other.state_)), entry_(std::move(other.entry_)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void ConnectionSlot::watch_writes(std::shared_ptr<const WriteProgress> progress) {
    if (!entry_) return;
    std::lock_guard<std::mutex> lock(state_->connections->mutex);
    entry_->writes = std::move(progress);
}

bool ConnectionSlot::begin_request() {
    if (!entry_) return false;
    std::lock_guard<std::mutex> lock(state_->connections->mutex);
    if (entry_->taken) return false;
    entry_->waiting = false;
    return true;
}

void ConnectionSlot::await_request() {
    if (!entry_) return;
    std::lock_guard<std::mutex> lock(state_->connections->mutex);
    entry_->waiting = true;
    entry_->since = real_clock().now();
}

void ConnectionSlot::release() {
    if (!entry_) return;
    {
        ConnectionTable& table = *state_->connections;
        std::lock_guard<std::mutex> lock(table.mutex);
        if (!entry_->taken) {
            std::erase(table.held, entry_);
            state_->connection_count.store(table.held.size(), std::memory_order_release);
        }
    }
    entry_.reset();
    state_.reset();
}

}  // namespace vesk
