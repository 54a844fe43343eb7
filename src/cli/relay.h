// `vesk relay configure|status|unregister|run`: relay mode from the console. The relay
// settings live in state.json (`relay_url` as typed, `relay_token`, `relay_region`); the
// record of a rejected credential is relay-status.json, written by the running bridges.
#pragma once

#include <string_view>

#include "async/async.h"
#include "base/console.h"
#include "base/result.h"
#include "cli/args.h"

namespace vesk {

inline constexpr int kRelayRefused = 2;  // no relay, no credential, conflicting options
inline constexpr const char* kRelayTokenEnv = "VESK_RELAY_TOKEN";
inline constexpr std::string_view kHostedPrivacyUrl = "https://vesk.example/privacy";
inline constexpr std::string_view kCloudflareRelayGuideUrl = "https://vesk.example/guides/cloudflare-relay";
inline constexpr std::string_view kRelayDeployRepoUrl = "https://vesk.example/relay-deploy";

// Opens the state store, then runs the subcommand: its exit status (0, 1 or 2), or the store's
// error. Until the hosted relay's calls are part of this build, `configure --hosted` and
// `unregister` end, after their own refusals, with "vesk: relay configure --hosted is not
// available in this build" (or "relay unregister") and status 1, and `status` shows no plan.
awaitable<Result<int>> run_relay_command(RelayArgs args, Console& console);

}  // namespace vesk
