// The gateway's shared record and its connection slots.
#include "gateway/serverstate.h"

#include <utility>

namespace vesk {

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
      slots(std::make_unique<ServerSlots>()) {}

ServerState::~ServerState() = default;

std::optional<ConnectionSlot> ConnectionSlot::acquire(const ServerStatePtr& state) {
    auto& count = state->connection_count;
    std::uint64_t seen = count.load(std::memory_order_relaxed);
    // A compare-and-exchange loop, so concurrent admissions can never overshoot the cap.
    do {
        if (seen >= kMaxHttpConnections) return std::nullopt;
    } while (!count.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
    return ConnectionSlot(state);
}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : state_(std::move(other.state_)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void ConnectionSlot::release() {
    if (!state_) return;
    state_->connection_count.fetch_sub(1, std::memory_order_acq_rel);
    state_.reset();
}

}  // namespace vesk
