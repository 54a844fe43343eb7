#include "relay/mainout.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async/clock.h"
#include "base/json.h"
#include "relay/sealsend.h"

namespace vesk {

namespace {

bool is_main_terminal(RelayBridgeContext& ctx, std::uint64_t open_id) {
    auto lock = lock_relay_state(ctx);
    return ctx.state.main_terminal && ctx.state.main_terminal->open_id == open_id;
}

// One chunk of the main terminal's output, let through by wait_output_room.
void place_output(const std::weak_ptr<RelayBridgeContext>& weak, std::uint64_t open_id,
                  std::uint64_t generation, OutputChunk chunk) {
    auto ctx = weak.lock();
    if (!ctx || !is_main_terminal(*ctx, open_id)) return;
    push_output(ctx->state.main_output, MainOutputItem{generation, OutputData{std::move(chunk)}});
}

// The end of the main terminal of `open_id`, unless it has been closed or replaced already.
awaitable<void> main_exit_task(std::weak_ptr<RelayBridgeContext> weak, std::uint64_t open_id) {
    auto ctx = weak.lock();
    if (!ctx) co_return;
    std::optional<MainTerminal> taken;
    {
        auto lock = lock_relay_state(*ctx);
        if (!ctx->state.main_terminal || ctx->state.main_terminal->open_id != open_id) co_return;
        taken.swap(ctx->state.main_terminal);
    }
    if (taken->session) taken->session->close();
    const std::uint64_t generation = read_main_generation(*ctx);
    push_output(ctx->state.main_output, MainOutputItem{generation, OutputEnd{}});
}

bool generation_is(RelayBridgeContext& ctx, std::uint64_t generation) {
    return read_main_generation(ctx) == generation;
}

awaitable<void> send_exit(RelayBridgeContext& ctx) {
    Json exit = Json::object();
    exit["t"] = "exit";
    auto sent = send_control_message(ctx, std::move(exit));
    co_await std::move(sent);
}

// Holds a new terminal's output back until its "opened" was sent, at most kOpenedHoldLimit;
// once the limit released a generation, its later buffers do not wait.
awaitable<void> hold_until_opened(RelayBridgeContext& ctx, std::uint64_t generation) {
    const double deadline = ctx.clock.now() + kOpenedHoldLimit;
    for (;;) {
        {
            auto lock = lock_relay_state(ctx);
            RelayState& s = ctx.state;
            if (s.released_generation == generation) co_return;
            if (s.main_generation != generation || s.opened_generation == generation) co_return;
            if (ctx.clock.now() >= deadline) {
                s.released_generation = generation;
                co_return;
            }
        }
        auto pause = sleep_for(*ctx.clock.clock, kOpenedHoldPoll);
        co_await std::move(pause);
    }
}

}  // namespace

awaitable<void> wait_output_room(std::weak_ptr<RelayBridgeContext> weak, std::uint64_t open_id) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto ctx = weak.lock();
        if (!ctx) co_return;
        OutputQueue<MainOutputItem>& queue = ctx->state.main_output;
        // Most calls find room: no wait is registered for them.
        if (!queue.full()) co_return;
        Signal::Wait room = queue.room.register_wait(ex);
        if (queue.bound() == 0 || !queue.full() || !is_main_terminal(*ctx, open_id)) co_return;
        auto woken = room.wait();
        co_await std::move(woken);
    }
}

MainTerminalHooks main_terminal_hooks(std::weak_ptr<RelayBridgeContext> ctx, std::uint64_t open_id,
                                      std::uint64_t generation, Executor runtime) {
    MainTerminalHooks hooks;
    hooks.output = [ctx, open_id, generation](OutputChunk chunk) {
        place_output(ctx, open_id, generation, std::move(chunk));
    };
    hooks.room = [ctx, open_id]() { return wait_output_room(ctx, open_id); };
    hooks.exit = [ctx, open_id, runtime = std::move(runtime)]() {
        spawn_from_any_thread(runtime, main_exit_task(ctx, open_id));
    };
    return hooks;
}

awaitable<void> session_sender_task(std::shared_ptr<RelayBridgeContext> ctx) {
    OutputQueue<MainOutputItem>& queue = ctx->state.main_output;
    std::optional<MainOutputItem> stash;
    bool skip_throttle = false;
    for (;;) {
        MainOutputItem item;
        if (stash) {
            item = std::move(*stash);
            stash.reset();
        } else {
            auto next = next_output(queue);
            item = co_await std::move(next);
        }
        const std::uint64_t g = item.generation;
        if (std::holds_alternative<OutputEnd>(item.item)) {
            if (generation_is(*ctx, g)) {
                auto sent = send_exit(*ctx);
                co_await std::move(sent);
            }
            continue;
        }
        if (!generation_is(*ctx, g)) continue;  // output of a terminal since closed or replaced
        if (!skip_throttle) {
            auto paced = output_throttle(*ctx);
            co_await std::move(paced);
        }
        std::string buffer = std::move(std::get<OutputData>(item.item).bytes);
        bool ended = false;
        while (buffer.size() < kCoalesceBytes) {
            auto more = pop_output(queue);
            if (!more) break;
            if (more->generation != g) {
                stash = std::move(more);
                break;
            }
            if (std::holds_alternative<OutputEnd>(more->item)) {
                ended = true;
                break;
            }
            buffer += std::get<OutputData>(more->item).bytes;
        }
        skip_throttle = buffer.size() >= kCoalesceBytes;  // a backlog drains without pauses
        auto held = hold_until_opened(*ctx, g);
        co_await std::move(held);

        bool whole = true;
        for (std::size_t at = 0; at < buffer.size(); at += kMainChunkBytes) {
            if (!generation_is(*ctx, g)) {
                whole = false;
                break;
            }
            const std::size_t n = std::min(kMainChunkBytes, buffer.size() - at);
            std::string plaintext;
            plaintext.reserve(1 + n);
            plaintext.push_back(kMainTerminalKind);
            plaintext.append(buffer, at, n);
            auto sent = seal_and_send(*ctx, std::move(plaintext));
            co_await std::move(sent);
        }
        if (whole) {
            const double now = ctx->clock.now();
            auto lock = lock_relay_state(*ctx);
            ctx->state.last_flush_at = now;
        }
        if (ended && generation_is(*ctx, g)) {
            auto sent = send_exit(*ctx);
            co_await std::move(sent);
        }
    }
}

}  // namespace vesk
