#include "relay/link.h"

#include <utility>

#include "async/clock.h"

namespace vesk {

namespace {

class WsRelayLink final : public RelayLink {
public:
    explicit WsRelayLink(WsConnectionPtr conn) : conn_(std::move(conn)) {}

    awaitable<Result<void>> send_text(std::string text) override {
        auto op = ws_send_text(conn_, std::move(text));
        WsSendResult sent = co_await std::move(op);
        if (!sent) co_return fail(fmt_ws_error(sent.error()));
        co_return ok();
    }

    void close() override { ws_abort(conn_); }

private:
    WsConnectionPtr conn_;
};

}  // namespace

std::shared_ptr<RelayLink> ws_relay_link(WsConnectionPtr conn) {
    return std::make_shared<WsRelayLink>(std::move(conn));
}

awaitable<void> send_with_deadline(std::shared_ptr<RelayLink> link, std::string text,
                                   RelayBridgeContext& ctx) {
    auto op = link->send_text(std::move(text));
    auto timed = with_timeout(*ctx.clock.clock, kRelayWriteDeadline, std::move(op));
    auto outcome = co_await std::move(timed);
    if (outcome) co_return;
    ctx.log("relay " + ctx.pair_id + ": a write did not finish in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRelayWriteDeadline).count()) +
            "s; reconnecting");
    link->close();
}

awaitable<void> send_relay_text(RelayBridgeContext& ctx, std::string text) {
    auto gate = ctx.state.send_gate.lock();
    AsyncLock::Guard held = co_await std::move(gate);
    std::shared_ptr<RelayLink> link;
    {
        auto lock = lock_relay_state(ctx);
        link = ctx.state.link;
    }
    if (!link) co_return;
    auto op = send_with_deadline(std::move(link), std::move(text), ctx);
    co_await std::move(op);
}

}  // namespace vesk
