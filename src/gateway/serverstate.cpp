// The gateway's shared record and its connection slots.
#include "gateway/serverstate.h"

#include <utility>
#include <vector>

#include "gateway/devicewatch.h"

namespace vesk {

struct ConnectionSlot::Entry {
    Evict evict;             // empty: never taken
    bool waiting = true;     // no complete request head yet
    SteadyTime since;        // when it began to wait
    bool taken = false;      // a newcomer has it; nothing more to give back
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
    entry->since = real_clock().now();
    Evict victim_evict;
    {
        ConnectionTable& table = *state->connections;
        std::lock_guard<std::mutex> lock(table.mutex);
        if (table.held.size() >= kMaxHttpConnections) {
            auto oldest = table.held.end();
            for (auto it = table.held.begin(); it != table.held.end(); ++it) {
                const Entry& e = **it;
                if (!e.waiting || !e.evict) continue;
                if (oldest == table.held.end() || e.since < (*oldest)->since) oldest = it;
            }
            if (oldest == table.held.end()) return std::nullopt;
            (*oldest)->taken = true;
            victim_evict = std::move((*oldest)->evict);
            table.held.erase(oldest);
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
