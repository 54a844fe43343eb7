// One relay bridge's context (one per relay-paired device) and its session state, which the
// bridge's relay sessions share across re-dials: the sealed channels with the phone, its
// terminals and streams, the long-poll tasks, the output marks and pacing, the core daemon
// client, and what the relay API dispatcher keeps between requests.
//
// Locks: the async `send_gate` first, then the state mutex (`lock_relay_state`). The mutex is
// held only for short steps, never across a wait; terminals are closed and streams stopped
// after it is released. The state store's mutex and a stream's own mutex are never taken
// while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/clock.h"
#include "async/taskguard.h"
#include "base/json.h"
#include "push/relaystatus.h"
#include "relay/apidispatch.h"
#include "relay/channel.h"
#include "relay/output.h"
#include "state/hostcontext.h"
#include "tavro/locator.h"
#include "terminal/terminal.h"

namespace vesk {

class CoreClient;          // the tavro core daemon client (desktop/coreclient.h)
struct FilesContext;       // the file requests' pane folders (files/panedir.h)
class AgentCommandsCache;  // the agent-command scans (files/agentcommands.h)
class UploadStore;         // the uploads in progress (files/upload.h)

inline constexpr double kNever = -std::numeric_limits<double>::infinity();
// Agent starts in flight at once per bridge.
inline constexpr std::size_t kRelayApiSlots = 2;
// Pieces of multi-part text input older than this are dropped.
inline constexpr double kPartialEntryMaxAge = 60.0;  // seconds, wall clock

// Seconds as a double on a monotonic clock, counted from a start instant; 0 before it.
struct RelayClock {
    const Clock* clock = &real_clock();
    SteadyTime start;
    double now() const;
    // The real clock from the process-wide start instant, taken on first use.
    static RelayClock process();
    // `clock` counted from now (tests).
    static RelayClock starting_now(const Clock& clock);
};

struct MainTerminal {
    std::uint64_t open_id = 0;
    bool pane = false;  // a tavro pane stream; false: a local shell
    std::shared_ptr<TerminalSession> session;
};

// One text of "/api/text" that the phone sends in chunks, still being collected.
struct PartialEntry {
    std::string upload_id;  // at most 40 characters, compared byte for byte
    std::string pane;       // the pane of the first chunk
    std::vector<std::string> pieces;
    double stamp = 0;  // the first chunk's time, Unix seconds, wall clock
};

struct RelayState {
    RelayState(const RelayState&) = delete;
    RelayState& operator=(const RelayState&) = delete;

    std::mutex mutex;
    // Guarded by `mutex`:
    std::optional<MainTerminal> main_terminal;
    std::vector<SealedChannel> pending_channels;  // oldest first, at most 3
    std::vector<PartialEntry> partial_entries;
    std::vector<std::pair<std::uint16_t, std::shared_ptr<RelayStream>>> streams;  // in order added
    std::vector<TaskGuard> longpoll_tasks;
    std::shared_ptr<RelayLink> link;
    std::optional<SealedChannel> channel;  // the confirmed channel of the current session
    std::uint64_t main_generation = 0;
    std::uint64_t opened_generation = 0;
    std::uint64_t released_generation = 0;
    std::shared_ptr<Json> notify_prefs;  // the device's preferences at bridge start
    std::shared_ptr<CoreClient> core_client;
    // Made on the first request that needs them, kept for the bridge's life:
    std::shared_ptr<FilesContext> files;
    std::shared_ptr<AgentCommandsCache> agent_commands;
    double last_input_at = kNever;  // relay clock
    double last_flush_at = kNever;
    double last_seen_saved_at = kNever;

    // Each with its own synchronisation:
    OutputQueue<MainOutputItem> main_output{kOutputQueueBound, kMainOutputByteBound};
    AsyncLock send_gate;  // serialises sealing and writing of frames
    std::atomic<bool> input_flag{false};
    Signal input_signal;
    std::atomic<std::uint64_t> next_open_id{1};
    // The bridge's own uploads and their limit (the chunk text limit of the relay road); made
    // with the state, never replaced.
    const std::shared_ptr<UploadStore> uploads;

    RelayState();
};

struct RelayBridgeContext : std::enable_shared_from_this<RelayBridgeContext> {
    RelayBridgeContext() = default;
    RelayBridgeContext(const RelayBridgeContext&) = delete;
    RelayBridgeContext& operator=(const RelayBridgeContext&) = delete;
    // Ends what the last session left behind (abort_relay_streams).
    ~RelayBridgeContext();

    std::string device_id;
    std::string relay_url;
    std::string relay_token;
    std::string root_key;  // 32 bytes
    std::string pair_id;   // 16 lower-case hex digits; labels the bridge's log lines
    std::shared_ptr<RelayStatusRecorder> status_recorder;
    std::shared_ptr<SharedStateStore> state_store;  // may be null
    TavroLocator tavro;
    std::shared_ptr<std::atomic<std::size_t>> api_slots = std::make_shared<std::atomic<std::size_t>>(0);
    RelayClock clock = RelayClock::process();
    // Answers the phone's API requests; tests stand in their own.
    RelayApiDispatcher api_dispatcher = dispatch_relay_api_request;
    RelayState state;
    std::atomic<bool> stop{false};
    // Writes one line (the line feed is added); never changed after the context is made.
    HostLog log_sink;

    // The message as one line through the sink, control characters as U+FFFD (text from the
    // relay or the state file must not reach a terminal raw).
    void log(std::string_view message) const;
};

std::unique_lock<std::mutex> lock_relay_state(RelayBridgeContext& ctx);

// Records the phone's input time and wakes the output pacing.
void mark_relay_user_input(RelayBridgeContext& ctx);

// The bridge's core daemon client, made on first use and kept for the bridge's whole life.
std::shared_ptr<CoreClient> relay_core_handle(RelayBridgeContext& ctx);

// The main terminal's kind and a new reference to its session, or none.
std::optional<std::pair<bool, std::shared_ptr<TerminalSession>>> main_terminal_handle(RelayBridgeContext& ctx);
// Raises main_generation (always), takes the main terminal and closes it after the lock.
void close_main_terminal(RelayBridgeContext& ctx);
std::uint64_t read_main_generation(RelayBridgeContext& ctx);

// The first stream with that sid.
std::shared_ptr<RelayStream> find_relay_stream(RelayBridgeContext& ctx, std::uint16_t sid);
// Removes the first entry with that sid; the others keep their order.
std::shared_ptr<RelayStream> take_relay_stream(RelayBridgeContext& ctx, std::uint16_t sid);
// Removes every entry that holds this very stream object.
void forget_relay_stream(RelayBridgeContext& ctx, const RelayStream* stream);
// Sid 0 does nothing; else take_relay_stream, then stop_relay_stream on what was removed.
void detach_relay_stream(RelayBridgeContext& ctx, std::uint16_t sid);

// Every stream stopped, then the main terminal closed; nothing is sent to the phone.
void close_all_terminals(RelayBridgeContext& ctx);
// close_all_terminals, then the long polls aborted and the channels dropped; the link stays
// (the phone went away or starts anew, the relay connection does not).
void reset_phone_state(RelayBridgeContext& ctx);
// reset_phone_state, and the link dropped: the end of a relay session.
void abort_relay_streams(RelayBridgeContext& ctx);

// Offers a frame to the pending channels in order; the first that opens it keeps the step of
// its receive state, its plaintexts are dropped. Nothing happens when none opens it.
void open_pending_frame(RelayBridgeContext& ctx, std::string_view frame);

// Empties main_output and wakes every waiter for room.
void clear_main_output(RelayBridgeContext& ctx);

// Why the device is not (known to be) paired any more: status 403 with "this device is no
// longer paired", or status 0 (the caller chooses) with the state file's reload error.
struct DeviceCheckFailure {
    std::uint16_t status = 0;
    std::string text;
};
std::optional<DeviceCheckFailure> check_device_still_paired(RelayBridgeContext& ctx);

// With the state lock held by the caller: drops partial entries older than kPartialEntryMaxAge.
void prune_partial_entries(RelayState& state, double now_unix_seconds);

// A held slot of an agent start; given back when it goes.
class ApiSlot {
public:
    explicit ApiSlot(std::shared_ptr<std::atomic<std::size_t>> counter) : counter_(std::move(counter)) {}
    ApiSlot(ApiSlot&&) noexcept = default;
    ApiSlot& operator=(ApiSlot&&) = delete;
    ApiSlot(const ApiSlot&) = delete;
    ~ApiSlot() {
        if (counter_) counter_->fetch_sub(1);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> counter_;
};
// At most kRelayApiSlots held at once per bridge; none when they all are.
std::optional<ApiSlot> try_acquire_api_slot(RelayBridgeContext& ctx);

}  // namespace vesk
