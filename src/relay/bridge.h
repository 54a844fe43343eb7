// The supervisor of one relay bridge: one dial-and-session attempt at a time, how it ended
// logged, a rejected credential recorded for `vesk relay status`, and a jittered back-off
// before the next dial.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "async/async.h"
#include "relay/dial.h"
#include "relay/state.h"

namespace vesk {

inline constexpr double kBridgeFirstDelay = 1.0;          // seconds
inline constexpr double kBridgeMaxDelay = 30.0;           // seconds, the doubling stops here
inline constexpr double kRejectedDelay = 30.0;            // seconds after a rejected credential
inline constexpr double kHostedRejectedMaxDelay = 1800.0;  // seconds, the hosted relay's limit
inline constexpr double kLongSession = 30.0;               // seconds: a session this long restarts the series
inline constexpr double kJitterShare = 0.25;               // a wait is stretched by up to this share

// The waits of step 6 of a supervisor pass, apart from the tasks, for the supervisor and its
// tests.
struct BridgeBackoff {
    double delay = kBridgeFirstDelay;
    double credential_delay = 0.0;
    bool rejected_last_time = false;

    // The wait after an attempt (before jitter): `lasted` seconds, accepted or rejected by the
    // relay, `hosted` from the status recorder.
    double after_attempt(bool accepted, bool rejected, bool hosted, double lasted);
    // Once the wait is over: the next delay doubles, up to kBridgeMaxDelay.
    void after_sleep();
};

// `delay` stretched by up to kJitterShare with u in [0, 1); 0 when it is not finite and
// positive.
double jittered_wait(double delay, double u);
// A uniform double in [0, 1) from 53 bits of a fast generator.
double jitter_draw();

// Records a rejection once per settings period (relay-status.json, then the announcement);
// nothing when the period already had one.
void record_rejection(RelayBridgeContext& ctx, std::uint16_t status);

// The text of relay-status.json: {"credential_rejected":{"status":..,"url":..,"at":..}} and a
// line feed, compact, non-ASCII as UTF-8.
std::string relay_status_text(std::uint16_t status, std::string_view relay_url, std::int64_t at);

// Runs attempts until the context's stop is seen or the attempt task was cancelled. An
// attempt that throws is logged as "internal error (panic); reconnecting" and re-dialled.
awaitable<void> relay_bridge_supervisor(std::shared_ptr<RelayBridgeContext> ctx,
                                        PlaintextHandler dispatch = relay_control_dispatch);

}  // namespace vesk
