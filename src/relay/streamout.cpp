#include "relay/streamout.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/pytext.h"
#include "relay/sealsend.h"
#include "terminal/panestream.h"

namespace vesk {

namespace {

bool is_current(RelayBridgeContext& ctx, const RelayStream& stream) {
    return find_relay_stream(ctx, stream.sid).get() == &stream;
}

// The "sexit" of a stream its output took out: now when its "sopened" has gone out, else
// left for the open to send right after that.
awaitable<void> send_exit_once_opened(std::shared_ptr<RelayBridgeContext> ctx, std::shared_ptr<RelayStream> removed,
                                      std::uint16_t sid, std::string reason) {
    {
        std::lock_guard<std::mutex> lock(removed->pump_mutex);
        if (!removed->announced) {
            removed->exit_after_announce = std::move(reason);
            co_return;
        }
    }
    auto sent = send_stream_exit(*ctx, sid, std::move(reason));
    co_await std::move(sent);
}

awaitable<void> stream_overflow_task(std::shared_ptr<RelayBridgeContext> ctx, std::shared_ptr<RelayStream> removed,
                                     std::uint16_t sid) {
    stop_relay_stream(*removed);
    auto sent = send_exit_once_opened(ctx, removed, sid, std::string(kOverflowReason));
    co_await std::move(sent);
}

awaitable<void> stream_exit_backlog_task(std::shared_ptr<RelayBridgeContext> ctx, std::shared_ptr<RelayStream> removed,
                                         std::uint16_t sid) {
    stop_relay_stream(*removed);
    std::string reason = stream_end_reason(*removed);
    auto sent = send_exit_once_opened(ctx, removed, sid, std::move(reason));
    co_await std::move(sent);
}

// Queues one item for a current stream. On a full queue the stream is taken out of the table
// (so its pump sends nothing more) and `follow_up` ends it as a task.
template <class FollowUp>
void queue_stream_item(const Executor& runtime, const std::weak_ptr<RelayBridgeContext>& weak_ctx,
                       const std::weak_ptr<RelayStream>& weak_stream, std::uint16_t sid, OutputItem item,
                       FollowUp follow_up) {
    auto ctx = weak_ctx.lock();
    auto stream = weak_stream.lock();
    if (!ctx || !stream || !is_current(*ctx, *stream)) return;
    if (push_bounded_output(stream->output, std::move(item))) return;
    if (auto removed = take_relay_stream(*ctx, sid)) spawn_from_any_thread(runtime, follow_up(ctx, removed, sid));
}

awaitable<void> end_of_stream(RelayBridgeContext& ctx, const std::shared_ptr<RelayStream>& stream) {
    forget_relay_stream(ctx, stream.get());
    auto sent = send_stream_exit(ctx, stream->sid, stream_end_reason(*stream));
    co_await std::move(sent);
}

}  // namespace

awaitable<void> send_stream_exit(RelayBridgeContext& ctx, std::uint16_t sid, std::string reason) {
    Json message = Json::object();
    message["t"] = "sexit";
    message["sid"] = sid;
    message["reason"] = truncate_chars(reason, kStreamReasonMaxChars).text;
    auto sent = send_control_message(ctx, std::move(message));
    co_await std::move(sent);
}

std::string stream_end_reason(const RelayStream& stream) {
    if (!stream.kind) return "";
    const auto* pane = dynamic_cast<const PaneStream*>(stream.terminal.get());
    return pane ? pane_stream_reason(*pane) : "";
}

StreamHooks stream_hooks(Executor runtime, std::weak_ptr<RelayBridgeContext> ctx, std::weak_ptr<RelayStream> stream,
                         std::uint16_t sid) {
    StreamHooks hooks;
    hooks.output = [runtime, ctx, stream, sid](OutputChunk chunk) {
        queue_stream_item(runtime, ctx, stream, sid, OutputData{std::move(chunk)}, stream_overflow_task);
    };
    hooks.exit = [runtime, ctx, stream, sid]() {
        queue_stream_item(runtime, ctx, stream, sid, OutputEnd{}, stream_exit_backlog_task);
    };
    return hooks;
}

awaitable<void> stream_pump_task(std::shared_ptr<RelayBridgeContext> ctx, std::shared_ptr<RelayStream> stream) {
    const std::uint16_t sid = stream->sid;
    for (;;) {
        if (!is_current(*ctx, *stream)) co_return;
        auto next = next_output(stream->output);
        OutputItem item = co_await std::move(next);
        if (std::holds_alternative<OutputEnd>(item)) {
            auto ended = end_of_stream(*ctx, stream);
            co_await std::move(ended);
            co_return;
        }
        auto paced = output_throttle(*ctx);
        co_await std::move(paced);
        std::string buffer = std::move(std::get<OutputData>(item).bytes);
        bool ended = false;
        while (buffer.size() < kCoalesceBytes) {
            auto more = pop_output(stream->output);
            if (!more) break;
            if (std::holds_alternative<OutputEnd>(*more)) {
                ended = true;
                break;
            }
            buffer += std::get<OutputData>(*more).bytes;
        }
        for (std::size_t at = 0; at < buffer.size(); at += kStreamChunkBytes) {
            if (!is_current(*ctx, *stream)) co_return;
            const std::size_t n = std::min(kStreamChunkBytes, buffer.size() - at);
            std::string plaintext;
            plaintext.reserve(3 + n);
            plaintext.push_back(kStreamKind);
            plaintext.push_back(static_cast<char>(sid >> 8));
            plaintext.push_back(static_cast<char>(sid & 0xff));
            plaintext.append(buffer, at, n);
            auto sent = seal_and_send(*ctx, std::move(plaintext));
            co_await std::move(sent);
        }
        {
            const double now = ctx->clock.now();
            auto lock = lock_relay_state(*ctx);
            ctx->state.last_flush_at = now;
        }
        if (ended) {
            auto finished = end_of_stream(*ctx, stream);
            co_await std::move(finished);
            co_return;
        }
    }
}

}  // namespace vesk
