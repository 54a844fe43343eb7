// The bridge's session state: the small operations under its lock, the API slots, the
// partial entries, the device check, and what the end of a session leaves.
#include "relay/state.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/devices.h"
#include "state/state.h"
#include "support/proc.h"
#include "support/runtime.h"

namespace vesk {
namespace {

// A terminal that only counts its closes.
class CountingTerminal final : public TerminalSession {
public:
    Result<void> start(OutputSubscriber, ExitCallback) override { return ok(); }
    void write(std::string_view) override {}
    void resize(std::int64_t, std::int64_t) override {}
    void close() override { ++closes; }
    void scroll(bool, std::int64_t, std::int64_t) override {}
    void set_second_subscriber(OutputGate) override {}
    TerminalSize terminal_size() const override { return {}; }
    std::atomic<int> closes{0};
};

std::shared_ptr<RelayStream> stream(std::uint16_t sid, std::shared_ptr<CountingTerminal> terminal = nullptr) {
    return std::make_shared<RelayStream>(true, terminal ? terminal : std::make_shared<CountingTerminal>(), sid);
}

std::vector<std::uint16_t> sids(RelayBridgeContext& ctx) {
    std::vector<std::uint16_t> out;
    auto lock = lock_relay_state(ctx);
    for (const auto& e : ctx.state.streams) out.push_back(e.first);
    return out;
}

TEST(RelayState, MainTerminalGenerations) {
    RelayBridgeContext ctx;
    close_main_terminal(ctx);
    EXPECT_EQ(read_main_generation(ctx), 1u);  // raised even with no terminal
    auto terminal = std::make_shared<CountingTerminal>();
    ctx.state.main_terminal = MainTerminal{7, true, terminal};
    auto handle = main_terminal_handle(ctx);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->first);
    close_main_terminal(ctx);
    EXPECT_EQ(read_main_generation(ctx), 2u);
    EXPECT_EQ(terminal->closes, 1);
    EXPECT_FALSE(main_terminal_handle(ctx));
}

TEST(RelayState, Streams) {
    RelayBridgeContext ctx;
    auto a = stream(1), b = stream(2), c = stream(3);
    ctx.state.streams = {{1, a}, {2, b}, {3, c}};
    EXPECT_EQ(take_relay_stream(ctx, 2), b);
    EXPECT_EQ(sids(ctx), (std::vector<std::uint16_t>{1, 3}));
    EXPECT_EQ(take_relay_stream(ctx, 9), nullptr);
    EXPECT_EQ(find_relay_stream(ctx, 3), c);

    // forget removes only entries that hold this very object.
    auto other_with_sid_1 = stream(1);
    forget_relay_stream(ctx, other_with_sid_1.get());
    EXPECT_EQ(sids(ctx), (std::vector<std::uint16_t>{1, 3}));
    forget_relay_stream(ctx, a.get());
    EXPECT_EQ(sids(ctx), (std::vector<std::uint16_t>{3}));

    // sid 0 is never detached, even when registered.
    auto zero_terminal = std::make_shared<CountingTerminal>();
    ctx.state.streams.push_back({0, stream(0, zero_terminal)});
    detach_relay_stream(ctx, 0);
    EXPECT_EQ(sids(ctx), (std::vector<std::uint16_t>{3, 0}));
    EXPECT_EQ(zero_terminal->closes, 0);
    auto three_terminal = std::make_shared<CountingTerminal>();
    ctx.state.streams = {{3, stream(3, three_terminal)}};
    detach_relay_stream(ctx, 3);
    EXPECT_TRUE(sids(ctx).empty());
    EXPECT_EQ(three_terminal->closes, 1);
}

TEST(RelayState, AbortLeavesNothingButWhatOutlivesASession) {
    RelayBridgeContext ctx;
    auto main = std::make_shared<CountingTerminal>();
    auto attached = std::make_shared<CountingTerminal>();
    ctx.state.main_terminal = MainTerminal{1, false, main};
    ctx.state.streams = {{5, stream(5, attached)}};
    ctx.state.channel = SealedChannel{};
    ctx.state.pending_channels.resize(2);
    ctx.state.partial_entries.push_back(PartialEntry{"a", "b", {"c"}, 1.0});
    ctx.state.last_seen_saved_at = 12.0;
    abort_relay_streams(ctx);
    EXPECT_EQ(main->closes, 1);
    EXPECT_EQ(attached->closes, 1);
    EXPECT_FALSE(ctx.state.main_terminal);
    EXPECT_TRUE(ctx.state.streams.empty());
    EXPECT_FALSE(ctx.state.channel);
    EXPECT_TRUE(ctx.state.pending_channels.empty());
    EXPECT_FALSE(ctx.state.link);
    EXPECT_EQ(ctx.state.partial_entries.size(), 1u);
    EXPECT_EQ(ctx.state.last_seen_saved_at, 12.0);
    EXPECT_EQ(ctx.state.main_generation, 1u);
}

TEST(RelayState, OpenPendingFrameUsesUpTheSequenceOfTheChannelThatOpensIt) {
    RelayBridgeContext ctx;
    const std::string root(32, 'r');
    auto clock = std::make_shared<const std::function<double()>>([] { return 0.0; });
    SealedChannel phone = make_sealed_channel(root, ChannelRole::phone, clock, std::string(16, 'p'));
    SealedChannel wrong = make_sealed_channel(root, ChannelRole::host, clock, std::string(16, 'w'));
    SealedChannel right = make_sealed_channel(root, ChannelRole::host, clock, std::string(16, 'h'));
    ASSERT_TRUE(derive_direction_keys(wrong, phone.own_hello).ok());
    ASSERT_TRUE(derive_direction_keys(right, phone.own_hello).ok());
    ASSERT_TRUE(derive_direction_keys(phone, right.own_hello).ok());
    ctx.state.pending_channels = {wrong, right};
    open_pending_frame(ctx, *seal_frame(phone, "early"));
    EXPECT_EQ(ctx.state.pending_channels[0].last_delivered, -1);
    EXPECT_EQ(ctx.state.pending_channels[1].last_delivered, 0);
    EXPECT_TRUE(ctx.state.pending_channels[1].held.empty());
}

TEST(RelayState, ApiSlots) {
    RelayBridgeContext ctx;
    auto first = try_acquire_api_slot(ctx);
    auto second = try_acquire_api_slot(ctx);
    EXPECT_TRUE(first && second);
    EXPECT_FALSE(try_acquire_api_slot(ctx));
    first.reset();
    EXPECT_TRUE(try_acquire_api_slot(ctx));
    EXPECT_EQ(ctx.api_slots->load(), 1u);  // the slot just taken went with its temporary
}

TEST(RelayState, PartialEntriesOlderThanAMinuteGo) {
    RelayState state;
    state.partial_entries = {PartialEntry{"kept", "", {}, 1000.0}, PartialEntry{"old", "", {}, 999.5},
                             PartialEntry{"new", "", {}, 1060.0}};
    prune_partial_entries(state, 1060.0);
    ASSERT_EQ(state.partial_entries.size(), 2u);
    EXPECT_EQ(state.partial_entries[0].upload_id, "kept");
    EXPECT_EQ(state.partial_entries[1].upload_id, "new");
}

class DeviceCheckTest : public support::PrivateHomeRuntimeTest {
protected:
    DeviceCheckTest() : PrivateHomeRuntimeTest("vesk-relay-state") {}
};

TEST_F(DeviceCheckTest, PairedOrNot) {
    RelayBridgeContext ctx;
    EXPECT_FALSE(check_device_still_paired(ctx));  // no store: always paired
    auto opened = open_state();
    ASSERT_TRUE(opened.ok());
    ctx.state_store = std::make_shared<SharedStateStore>(opened.release_value());
    auto added = add_relay_device(ctx.state_store->store, "phone");
    ASSERT_TRUE(added.ok());
    ctx.device_id = added->device["id"].get<std::string>();
    EXPECT_FALSE(check_device_still_paired(ctx));
    ASSERT_TRUE(*remove_device(ctx.state_store->store, ctx.device_id));
    auto failure = check_device_still_paired(ctx);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, 403);
    EXPECT_EQ(failure->text, "this device is no longer paired");
}

TEST(RelayState, OneCoreClientForTheBridgesLife) {
    RelayBridgeContext ctx;
    auto first = relay_core_handle(ctx);
    ASSERT_TRUE(first);
    abort_relay_streams(ctx);  // the end of a session keeps it
    EXPECT_EQ(relay_core_handle(ctx), first);
}

TEST(RelayState, UserInputWakesThePacing) {
    auto rt = support::make_runtime(1);
    RelayBridgeContext ctx;
    std::atomic<bool> woken{false};
    auto waiter = spawn([](RelayBridgeContext* c, std::atomic<bool>* w) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Signal::Wait wait = c->state.input_signal.register_wait(ex);
        auto op = wait.wait();
        co_await std::move(op);
        w->store(true);
    }(&ctx, &woken));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mark_relay_user_input(ctx);
    EXPECT_TRUE(support::eventually([&] { return woken.load(); }));
    EXPECT_TRUE(ctx.state.input_flag.load());
    EXPECT_GE(ctx.state.last_input_at, 0.0);
}

}  // namespace
}  // namespace vesk
