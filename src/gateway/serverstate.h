// The one record every task of the direct gateway shares: the options it was started with,
// the state store, the tavro locator, the counters that bound it, and the slots the API fills
// on first use. Built once by `serve`, never replaced; fixed fields are read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/clock.h"
#include "platform/fs.h"
#include "state/hostcontext.h"
#include "tavro/locator.h"

namespace vesk {

inline constexpr std::size_t kMaxHttpConnections = 128;  // connections in the HTTP phase

struct ServerOptions {
    std::string bind;
    std::string public_url;
    std::optional<Path> cert;  // none in plain-HTTP mode
    std::optional<Path> key;
    std::uint16_t port = 0;
    bool insecure = false;
};

class CoreClient;

// The API's once-made records: each is made by its subsystem on first use, under `mutex`, and
// kept for the life of the server.
struct ServerSlots {
    std::mutex mutex;
    std::shared_ptr<CoreClient> core;
};

struct ServerState {
    ServerState(const ServerOptions& options, std::shared_ptr<SharedStateStore> store,
                TavroLocator tavro);
    ~ServerState();

    // Fixed after construction.
    const std::string bind;
    const std::string public_url;
    const std::optional<Path> cert;
    const std::optional<Path> key;
    const std::uint16_t port;
    const bool insecure;
    const std::string base_url;  // public_url without trailing "/"
    const bool tls;              // cert and key both present and not empty

    std::shared_ptr<SharedStateStore> store;
    TavroLocator tavro;

    // Pairing rate limit: steady-clock times of the attempts in the current window.
    std::mutex pair_attempts_mutex;
    std::deque<SteadyTime> pair_attempts;

    std::atomic<std::uint64_t> terminal_count{0};
    std::atomic<std::uint64_t> connection_count{0};

    std::unique_ptr<ServerSlots> slots;
};

using ServerStatePtr = std::shared_ptr<ServerState>;

// One unit of `connection_count`, held from admission (before the TLS handshake) until the
// connection ends or leaves the HTTP phase; released exactly once.
class ConnectionSlot {
public:
    // None when kMaxHttpConnections are already held.
    static std::optional<ConnectionSlot> acquire(const ServerStatePtr& state);
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ~ConnectionSlot() { release(); }
    void release();

private:
    explicit ConnectionSlot(ServerStatePtr state) : state_(std::move(state)) {}
    ServerStatePtr state_;
};

}  // namespace vesk
