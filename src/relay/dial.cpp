#include "relay/dial.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json.h"
#include "async/clock.h"
#include "platform/fs.h"
#include "relay/link.h"
#include "relay/wsclient.h"

namespace vesk {

namespace {

// Ends what a session left behind when the dial's task is cancelled with a connection
// standing: no Close frame, the connection shut at once.
class CancelledCleanup {
public:
    CancelledCleanup(RelayBridgeContext& ctx, WsConnectionPtr conn) : ctx_(ctx), conn_(std::move(conn)) {}
    CancelledCleanup(const CancelledCleanup&) = delete;
    CancelledCleanup& operator=(const CancelledCleanup&) = delete;
    ~CancelledCleanup() {
        if (!conn_) return;
        abort_relay_streams(ctx_);
        ws_abort(conn_);
    }
    void release() { conn_.reset(); }

private:
    RelayBridgeContext& ctx_;
    WsConnectionPtr conn_;
};

}  // namespace

std::string relay_join_message(std::string_view pair_id) {
    Json join = Json::object();
    join["t"] = "join";
    join["role"] = "host";
    join["pair"] = std::string(pair_id);
    return json_dumps(join, kJsonCompact);
}

void clear_rejection_mark(RelayStatusRecorder& recorder) {
    const bool was_reported = recorder.reported.exchange(false);
    const bool was_stale = recorder.stale.exchange(false);
    if ((was_reported || was_stale) && recorder.path) {
        (void)platform::remove_file(*recorder.path);
    }
}

awaitable<SessionOutcome> relay_dial(std::shared_ptr<RelayBridgeContext> ctx, PlaintextHandler dispatch) {
    ctx->log("relay: dialling for device " + ctx->device_id + " (pair " + ctx->pair_id + ")");
    HeaderList headers{{"Authorization", "Bearer " + ctx->relay_token}};
    auto connecting = ws_connect(ctx->relay_url, std::move(headers), kRelayConnectLimit, *ctx->clock.clock);
    auto connected = co_await std::move(connecting);
    if (auto* error = std::get_if<ConnectError>(&connected)) {
        const bool rejected = error->kind == ConnectError::Kind::Refused &&
                              (error->status == 401 || error->status == 403);
        SessionOutcome outcome;
        outcome.kind = rejected ? SessionOutcome::Kind::CredentialRejected : SessionOutcome::Kind::FailedBeforeAccept;
        outcome.text = fmt_connect_error(*error);
        outcome.status = rejected ? error->status : 0;
        co_return outcome;
    }
    WsConnectionPtr conn = std::get<WsConnectionPtr>(std::move(connected));
    CancelledCleanup on_cancel(*ctx, conn);

    if (ctx->status_recorder) clear_rejection_mark(*ctx->status_recorder);
    {
        std::shared_ptr<RelayLink> previous;
        auto lock = lock_relay_state(*ctx);
        previous = std::exchange(ctx->state.link, ws_relay_link(conn));
    }

    SessionOutcome outcome;
    auto joining = ws_send_text(conn, relay_join_message(ctx->pair_id));
    WsSendResult joined = co_await std::move(joining);
    if (!joined) {
        outcome = {SessionOutcome::Kind::FailedAfterAccept, fmt_ws_error(joined.error()), 0};
    } else {
        auto session = relay_session_loop(*ctx, conn, std::move(dispatch));
        auto ended = co_await std::move(session);
        if (ended) outcome = {SessionOutcome::Kind::FailedAfterAccept, std::move(*ended), 0};
    }

    abort_relay_streams(*ctx);
    auto closing = ws_send_close_unless_sent(conn, kWsCloseNormalCode);
    co_await std::move(closing);
    // The end request waits for the writer; a relay that takes nothing more cannot hold the
    // bridge here for longer than a write may take.
    auto ending = with_timeout(*ctx->clock.clock, kRelayWriteDeadline, ws_shutdown(conn));
    (void)co_await std::move(ending);
    abort_relay_streams(*ctx);
    on_cancel.release();
    ws_abort(conn);
    co_return outcome;
}

}  // namespace vesk
