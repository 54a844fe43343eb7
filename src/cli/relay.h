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

inline constexpr int kRelayFailed = 1;   // a hosted registration or deletion that did not happen
inline constexpr int kRelayRefused = 2;  // no relay, no credential, conflicting options
inline constexpr const char* kRelayTokenEnv = "VESK_RELAY_TOKEN";
inline constexpr std::string_view kHostedPrivacyUrl = "https://vesk.example/privacy";
inline constexpr std::string_view kCloudflareRelayGuideUrl = "https://vesk.example/guides/cloudflare-relay";
inline constexpr std::string_view kRelayDeployRepoUrl = "https://vesk.example/relay-deploy";

// Opens the state store, then runs the subcommand: its exit status (0, 1 or 2), or the store's
// error.
awaitable<Result<int>> run_relay_command(RelayArgs args, Console& console);

// The six lines on standard error of a host without relay settings (`relay run`, `add`).
void print_relay_not_configured(Console& console);

}  // namespace vesk
