#include "relay/sealsend.h"

#include <nlohmann/json.hpp>

#include <asio/post.hpp>

#include <cmath>
#include <memory>
#include <utility>

#include "async/clock.h"
#include "async/taskguard.h"
#include "base/controlmessage.h"
#include "relay/link.h"
#include "relay/relaymsg.h"
#include "runtime/runtime.h"

namespace vesk {

awaitable<void> seal_and_send(RelayBridgeContext& ctx, std::string plaintext) {
    auto gate = ctx.state.send_gate.lock();
    AsyncLock::Guard held = co_await std::move(gate);
    std::shared_ptr<RelayLink> link;
    std::string frame;
    {
        auto lock = lock_relay_state(ctx);
        if (!ctx.state.link || !ctx.state.channel || !ctx.state.channel->confirmed) co_return;
        // The sequence number is taken here, under the gate: frames leave in its order.
        auto sealed = seal_frame(*ctx.state.channel, plaintext);
        if (!sealed) co_return;
        frame = std::move(*sealed);
        link = ctx.state.link;
    }
    auto sent = send_with_deadline(std::move(link), relay_message_json("f", frame), ctx);
    co_await std::move(sent);
}

awaitable<void> send_control_message(RelayBridgeContext& ctx, Json value) {
    if (!value.is_object()) value = Json::object();
    auto sent = seal_and_send(ctx, control_message_bytes(value));
    co_await std::move(sent);
}

awaitable<void> output_throttle(RelayBridgeContext& ctx) {
    const Clock& clock = *ctx.clock.clock;
    const double now = ctx.clock.now();
    double last_flush;
    double last_input;
    {
        auto lock = lock_relay_state(ctx);
        last_flush = ctx.state.last_flush_at;
        last_input = ctx.state.last_input_at;
    }
    if (now - last_flush >= kFlushInterval || now - last_input < kTypingWindow) {
        auto pause = sleep_for(clock, kShortFlushWait);
        co_await std::move(pause);
        co_return;
    }
    ctx.state.input_flag.store(false);
    auto ex = co_await asio::this_coro::executor;
    Signal::Wait typed = ctx.state.input_signal.register_wait(ex);
    if (ctx.state.input_flag.load()) co_return;
    double delay = last_flush + kFlushInterval - now;
    if (!std::isfinite(delay) || delay < 0) delay = 0;
    auto waiting = with_timeout(clock, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
                                typed.wait());
    (void)co_await std::move(waiting);
}

awaitable<Executor> relay_runtime_executor() {
    Executor ex = co_await asio::this_coro::executor;
    if (Runtime* runtime = Runtime::current()) ex = runtime->executor();
    co_return ex;
}

void spawn_from_any_thread(const Executor& runtime, awaitable<void> task) {
    auto life = detail::life_of(runtime);
    std::lock_guard<std::mutex> lock(life->mutex);
    if (!life->alive) return;
    // Posted, not started: a task started on a runtime thread may run at once, and the caller
    // may hold locks.
    asio::post(runtime, [runtime, task = std::make_shared<awaitable<void>>(std::move(task))]() mutable {
        spawn_detached(runtime, std::move(*task));
    });
}

}  // namespace vesk
