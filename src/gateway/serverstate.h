// The one record every task of the direct gateway shares: the options it was started with,
// the state store, the tavro locator, the counters that bound it, and the slots the API fills
// on first use. Built once by `serve`, never replaced; fixed fields are read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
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
// At the cap, with no connection waiting for a head, one whose answer has taken no byte for
// this long gives way to a newcomer.
inline constexpr auto kStalledWriterEvictAfter = std::chrono::seconds(5);

struct ServerOptions {
    std::string bind;
    std::string public_url;
    std::optional<Path> cert;  // none in plain-HTTP mode
    std::optional<Path> key;
    std::uint16_t port = 0;
    bool insecure = false;
};

class CoreClient;
class WriteProgress;  // net/writeprogress.h
struct FilesContext;
class UploadStore;
class AgentCommandsCache;

// The API's once-made records: each is made by its subsystem on first use, under `mutex`, and
// kept for the life of the server.
struct ServerSlots {
    std::mutex mutex;
    std::shared_ptr<CoreClient> core;
    std::shared_ptr<FilesContext> files;
    std::shared_ptr<UploadStore> uploads;
    std::shared_ptr<AgentCommandsCache> agent_commands;
};
// The connections that hold a unit of the cap (serverstate.cpp).
struct ConnectionTable;
class DeviceWatch;  // gateway/devicewatch.h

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
    // The devices of the open terminal sockets, still paired or not.
    std::shared_ptr<DeviceWatch> device_watch;

    // Pairing rate limit: steady-clock times of the attempts in the current window.
    std::mutex pair_attempts_mutex;
    std::deque<SteadyTime> pair_attempts;

    std::atomic<std::uint64_t> terminal_count{0};
    std::atomic<std::uint64_t> connection_count{0};  // units of the cap held now
    std::atomic<std::uint64_t> download_count{0};    // file downloads under way
    std::atomic<std::uint64_t> downloads_begun{0};   // file downloads ever begun
    std::unique_ptr<ConnectionTable> connections;

    std::unique_ptr<ServerSlots> slots;
};

using ServerStatePtr = std::shared_ptr<ServerState>;

// One unit of `connection_count`, held from admission (before the TLS handshake) until the
// connection ends or leaves the HTTP phase; released exactly once.
//
// A unit is waiting while its connection has no complete request head: in the TLS handshake,
// before the first head, idle between keep-alive requests. When all kMaxHttpConnections
// units are held, a newcomer takes the unit that has waited longest, and that connection is
// closed with nothing sent. When none waits, it takes the unit of the connection whose answer
// write has made no progress for the longest time, once that stall is kStalledWriterEvictAfter
// old: its answer is abandoned and the connection closed. Only while every unit is inside a
// request or an answer that moves (or stalled only lately) is the newcomer refused. Idle
// peers and peers that never read thus cannot keep real clients out. A WebSocket holds no
// unit, so it is never taken.
class ConnectionSlot {
public:
    // Closes the connection whose unit a newcomer took: called at most once, on the
    // newcomer's thread, so it must hand the work to the connection's own strand.
    using Evict = std::function<void()>;

    // None when the cap is reached and no unit waits that could be taken. Without `evict`
    // the unit is never taken.
    static std::optional<ConnectionSlot> acquire(const ServerStatePtr& state, Evict evict = {});
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ~ConnectionSlot() { release(); }

    // How the connection's writes move, once its stream is there: inside a request, a unit
    // is taken only when its write has stalled (see above).
    void watch_writes(std::shared_ptr<const WriteProgress> progress);
    // A complete head arrived: inside a request (and then its answer) the unit is taken only
    // for a stalled answer. False when a newcomer took it already; the connection is being
    // closed then.
    bool begin_request();
    // The answer went out: waiting for the next head, from now.
    void await_request();
    void release();

    struct Entry;

private:
    ConnectionSlot(ServerStatePtr state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    ServerStatePtr state_;
    std::shared_ptr<Entry> entry_;
};

}  // namespace vesk
