#include "relay/state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "base/termtext.h"
#include "desktop/coreclient.h"
#include "files/agentcommands.h"
#include "files/panedir.h"
#include "files/upload.h"
#include "state/devices.h"

namespace vesk {

double RelayClock::now() const {
    const auto elapsed = clock->now() - start;
    if (elapsed.count() < 0) return 0.0;
    return std::chrono::duration<double>(elapsed).count();
}

RelayClock RelayClock::process() {
    static const SteadyTime start = real_clock().now();
    return RelayClock{&real_clock(), start};
}

RelayClock RelayClock::starting_now(const Clock& clock) { return RelayClock{&clock, clock.now()}; }

RelayState::RelayState() : uploads(std::make_shared<UploadStore>(kRelayChunkTextLimit)) {}

RelayBridgeContext::~RelayBridgeContext() { abort_relay_streams(*this); }

void RelayBridgeContext::log(std::string_view message) const {
    if (log_sink) log_sink(terminal_safe_text(message));
}

std::unique_lock<std::mutex> lock_relay_state(RelayBridgeContext& ctx) {
    return std::unique_lock<std::mutex>(ctx.state.mutex);
}

void mark_relay_user_input(RelayBridgeContext& ctx) {
    const double t = ctx.clock.now();
    {
        auto lock = lock_relay_state(ctx);
        ctx.state.last_input_at = t;
    }
    ctx.state.input_flag.exchange(true);
    ctx.state.input_signal.wake_all();
}

std::shared_ptr<CoreClient> relay_core_handle(RelayBridgeContext& ctx) {
    auto lock = lock_relay_state(ctx);
    if (!ctx.state.core_client) ctx.state.core_client = new_core_client();  // made, not connected
    return ctx.state.core_client;
}

std::optional<std::pair<bool, std::shared_ptr<TerminalSession>>> main_terminal_handle(RelayBridgeContext& ctx) {
    auto lock = lock_relay_state(ctx);
    if (!ctx.state.main_terminal) return std::nullopt;
    return std::make_pair(ctx.state.main_terminal->pane, ctx.state.main_terminal->session);
}

void close_main_terminal(RelayBridgeContext& ctx) {
    std::optional<MainTerminal> taken;
    {
        auto lock = lock_relay_state(ctx);
        ++ctx.state.main_generation;
        taken.swap(ctx.state.main_terminal);
    }
    // Whatever waits for room for the old terminal's output looks again, and finds it gone.
    ctx.state.main_output.wake_room_waiters();
    if (taken && taken->session) taken->session->close();
}

std::uint64_t read_main_generation(RelayBridgeContext& ctx) {
    auto lock = lock_relay_state(ctx);
    return ctx.state.main_generation;
}

std::shared_ptr<RelayStream> find_relay_stream(RelayBridgeContext& ctx, std::uint16_t sid) {
    auto lock = lock_relay_state(ctx);
    for (const auto& [id, stream] : ctx.state.streams) {
        if (id == sid) return stream;
    }
    return nullptr;
}

std::shared_ptr<RelayStream> take_relay_stream(RelayBridgeContext& ctx, std::uint16_t sid) {
    auto lock = lock_relay_state(ctx);
    auto& streams = ctx.state.streams;
    auto it = std::find_if(streams.begin(), streams.end(), [sid](const auto& e) { return e.first == sid; });
    if (it == streams.end()) return nullptr;
    std::shared_ptr<RelayStream> stream = std::move(it->second);
    streams.erase(it);
    return stream;
}

void forget_relay_stream(RelayBridgeContext& ctx, const RelayStream* stream) {
    std::vector<std::shared_ptr<RelayStream>> removed;  // released after the lock
    auto lock = lock_relay_state(ctx);
    auto& streams = ctx.state.streams;
    for (auto it = streams.begin(); it != streams.end();) {
        if (it->second.get() == stream) {
            removed.push_back(std::move(it->second));
            it = streams.erase(it);
        } else {
            ++it;
        }
    }
    lock.unlock();
}

void detach_relay_stream(RelayBridgeContext& ctx, std::uint16_t sid) {
    if (sid == 0) return;
    if (auto stream = take_relay_stream(ctx, sid)) stop_relay_stream(*stream);
}

void close_all_terminals(RelayBridgeContext& ctx) {
    std::vector<std::uint16_t> sids;
    {
        auto lock = lock_relay_state(ctx);
        for (const auto& entry : ctx.state.streams) sids.push_back(entry.first);
    }
    for (std::uint16_t sid : sids) detach_relay_stream(ctx, sid);
    close_main_terminal(ctx);
}

void reset_phone_state(RelayBridgeContext& ctx) {
    close_all_terminals(ctx);
    std::vector<TaskGuard> polls;
    std::optional<SealedChannel> channel;
    std::vector<SealedChannel> pending;
    {
        auto lock = lock_relay_state(ctx);
        polls.swap(ctx.state.longpoll_tasks);
        channel.swap(ctx.state.channel);
        pending.swap(ctx.state.pending_channels);
    }
    for (auto& poll : polls) poll.abort();
}

void abort_relay_streams(RelayBridgeContext& ctx) {
    reset_phone_state(ctx);
    std::shared_ptr<RelayLink> link;
    auto lock = lock_relay_state(ctx);
    link.swap(ctx.state.link);
    lock.unlock();
}

void open_pending_frame(RelayBridgeContext& ctx, std::string_view frame) {
    auto lock = lock_relay_state(ctx);
    for (SealedChannel& channel : ctx.state.pending_channels) {
        if (open_frame(channel, frame).ok()) return;
    }
}

void clear_main_output(RelayBridgeContext& ctx) { ctx.state.main_output.clear(); }

std::optional<DeviceCheckFailure> check_device_still_paired(RelayBridgeContext& ctx) {
    if (!ctx.state_store) return std::nullopt;
    Result<std::vector<Json>> devices = [&] {
        std::lock_guard<std::mutex> store_lock(ctx.state_store->mutex);
        return public_device_list(ctx.state_store->store);
    }();
    if (!devices) return DeviceCheckFailure{0, devices.error().text()};
    for (const Json& device : *devices) {
        auto id = device.find("id");
        if (id != device.end() && id->is_string() && id->get_ref<const std::string&>() == ctx.device_id) {
            return std::nullopt;
        }
    }
    return DeviceCheckFailure{403, "this device is no longer paired"};
}

void prune_partial_entries(RelayState& state, double now_unix_seconds) {
    const double limit = now_unix_seconds - kPartialEntryMaxAge;
    std::erase_if(state.partial_entries, [limit](const PartialEntry& e) { return e.stamp < limit; });
}

std::optional<ApiSlot> try_acquire_api_slot(RelayBridgeContext& ctx) {
    const std::size_t previous = ctx.api_slots->fetch_add(1);
    ApiSlot slot(ctx.api_slots);
    if (previous < kRelayApiSlots) return slot;
    return std::nullopt;  // the slot's destructor gives the count back
}

}  // namespace vesk
