#include "relay/bridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <random>
#include <variant>

#include "async/clock.h"
#include "async/taskguard.h"
#include "base/json.h"
#include "relay/wsurl.h"
#include "state/platform_fs.h"
#include "state/state.h"
#include "state/tokens.h"
#include "workspace/agentwarmup.h"

namespace vesk {

namespace {

constexpr std::string_view kHostedReconfigure = "vesk relay configure --hosted";
constexpr std::string_view kStatusTempPrefix = ".relay-status-";
constexpr std::string_view kStatusTempSuffix = ".tmp";

struct Panicked {};
using AttemptResult = std::variant<SessionOutcome, Panicked>;

// One attempt as a task of its own: a throw is caught here and reported as a panic; a
// cancellation unwinds, and the supervisor sees no result.
awaitable<void> run_attempt(std::shared_ptr<RelayBridgeContext> ctx, PlaintextHandler dispatch,
                            HandoffSender<AttemptResult> reply) {
    std::exception_ptr failure;
    try {
        auto op = relay_dial(ctx, std::move(dispatch));
        SessionOutcome outcome = co_await std::move(op);
        reply.send(std::move(outcome));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    reply.send(Panicked{});
}

// The command that stores a new credential, as the announcement shows it: a URL whose parts
// the line hides is named <relay url>, so the hint never stores another URL.
std::string reconfigure_command(std::string_view relay_url) {
    const std::string url = relay_url_hides_parts(relay_url) ? "<relay url>" : std::string(relay_url);
    return "VESK_RELAY_TOKEN=<credential> vesk relay configure --url " + url;
}

Result<void> write_status_file(const Path& path, const std::string& text) {
    const Path folder = path.has_parent_path() ? path.parent_path() : Path(".");
    TRY(ensure_private_dir(folder));
    TempFile temp = TRY(mkstemp(folder, kStatusTempPrefix, kStatusTempSuffix));
    auto written = [&]() -> Result<void> {
        TRY(platform::write_all(temp.file, text));
        TRY(platform::flush_to_disk(temp.file));
        temp.file.close();
        return replace_file(temp.path, path);
    }();
    if (!written) (void)platform::remove_file(temp.path);
    return written;
}

}  // namespace

double BridgeBackoff::after_attempt(bool accepted, bool rejected, bool hosted, double lasted) {
    if (rejected) {
        double wait = kRejectedDelay;
        if (rejected_last_time && hosted) wait = std::min(2 * credential_delay, kHostedRejectedMaxDelay);
        credential_delay = wait;
        delay = wait;
        rejected_last_time = true;
    } else if (accepted && rejected_last_time) {
        rejected_last_time = false;
        delay = kBridgeFirstDelay;
    } else if (lasted >= kLongSession) {
        delay = kBridgeFirstDelay;
    }
    return delay;
}

void BridgeBackoff::after_sleep() { delay = std::min(2 * delay, kBridgeMaxDelay); }

double jittered_wait(double delay, double u) {
    const double wait = delay * (1 + kJitterShare * u);
    if (!std::isfinite(wait) || wait <= 0) return 0.0;
    return wait;
}

double jitter_draw() {
    thread_local std::mt19937_64 generator = [] {
        const std::string seed = random_bytes(8);
        std::uint64_t v = 0;
        for (char c : seed) v = (v << 8) | static_cast<unsigned char>(c);
        return std::mt19937_64(v);
    }();
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

std::string relay_status_text(std::uint16_t status, std::string_view relay_url, std::int64_t at) {
    Json inner = Json::object();
    inner["status"] = status;
    inner["url"] = std::string(relay_url);
    inner["at"] = at;
    Json record = Json::object();
    record["credential_rejected"] = std::move(inner);
    return json_dumps(record, JsonDumpOptions{",", ":", false}) + "\n";
}

void record_rejection(RelayBridgeContext& ctx, std::uint16_t status) {
    RelayStatusRecorder& recorder = *ctx.status_recorder;
    if (recorder.reported.exchange(true)) return;
    if (recorder.path) {
        recorder.stale.exchange(true);
        const auto since_epoch = ctx.clock.clock->system_now().time_since_epoch();
        const std::int64_t at = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
        if (auto written = write_status_file(*recorder.path, relay_status_text(status, ctx.relay_url, at)); !written) {
            ctx.log("relay: could not record the rejection for `vesk relay status` (" + written.error().text() + ")");
        }
    }
    const std::string url = relay_url_for_log(ctx.relay_url);
    const std::string code = std::to_string(status);
    if (!recorder.hosted) {
        ctx.log("relay: " + url + " rejected this host's relay credential (HTTP " + code + "). Set the right one with `" +
                reconfigure_command(ctx.relay_url) +
                "`; this bridge switches to it by itself. Retrying every 30 s until then.");
    } else {
        ctx.log("relay: " + url + " rejected this host's relay credential (HTTP " + code +
                "): the hosted relay no longer accepts this host's registration: deleted, or blocked by the relay "
                "operator (`vesk relay status` says which). If it was deleted, register again with `" +
                std::string(kHostedReconfigure) +
                "` (this bridge switches to the new credential by itself), then pair each phone again with "
                "`vesk add`. Retrying less and less often until then, at most every 30 min.");
    }
}

awaitable<void> relay_bridge_supervisor(std::shared_ptr<RelayBridgeContext> ctx, PlaintextHandler dispatch) {
    start_agent_kinds_warmup();
    auto ex = co_await asio::this_coro::executor;
    const Clock& clock = *ctx->clock.clock;
    BridgeBackoff backoff;
    TaskGuard attempt;
    while (!ctx->stop.load()) {
        const double attempt_started = ctx->clock.now();
        bool accepted = false;
        bool rejected = false;
        Handoff<AttemptResult> done(ex);
        attempt = spawn_on(ex, run_attempt(ctx, dispatch, done.sender()));
        auto waiting = done.wait();
        std::optional<AttemptResult> result = co_await std::move(waiting);
        if (!result) co_return;  // the attempt was cancelled
        if (auto* outcome = std::get_if<SessionOutcome>(&*result)) {
            switch (outcome->kind) {
                case SessionOutcome::Kind::Ended:
                    accepted = true;
                    break;
                case SessionOutcome::Kind::FailedBeforeAccept:
                    ctx->log("relay " + ctx->pair_id + ": " + outcome->text);
                    break;
                case SessionOutcome::Kind::FailedAfterAccept:
                    accepted = true;
                    ctx->log("relay " + ctx->pair_id + ": " + outcome->text);
                    break;
                case SessionOutcome::Kind::CredentialRejected:
                    rejected = true;
                    if (!backoff.rejected_last_time) ctx->log("relay " + ctx->pair_id + ": " + outcome->text);
                    record_rejection(*ctx, outcome->status);
                    break;
            }
        } else {
            ctx->log("relay " + ctx->pair_id + ": internal error (panic); reconnecting");
        }
        if (ctx->stop.load()) co_return;
        const bool hosted = ctx->status_recorder && ctx->status_recorder->hosted;
        const double delay = backoff.after_attempt(accepted, rejected, hosted, ctx->clock.now() - attempt_started);
        auto sleeping = sleep_for(clock, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::duration<double>(jittered_wait(delay, jitter_draw()))));
        co_await std::move(sleeping);
        backoff.after_sleep();
        attempt = TaskGuard();
    }
}

}  // namespace vesk
