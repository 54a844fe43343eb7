// `vesk pair`: one phone pairs with this host. Direct mode stores a single-use pairing and
// prints its link, the link as a QR code and an 8-digit code, once a gateway has recorded
// where it serves; relay mode (a relay configured, no --direct) adds a relay device at once
// and prints the QR code of its relay pairing text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "async/async.h"
#include "async/clock.h"
#include "base/console.h"
#include "base/result.h"
#include "cli/args.h"

namespace vesk {

// How long `pair` waits for a gateway task that is still starting, and how often it looks.
inline constexpr auto kGatewayStartWait = std::chrono::seconds(20);
inline constexpr auto kGatewayStartPoll = std::chrono::milliseconds(250);
inline constexpr std::int64_t kDefaultGatewayPort = 8443;
inline constexpr std::string_view kSetupGuidesUrl = "https://vesk.example/guides";

inline constexpr int kPairDone = 0;
inline constexpr int kPairNoGateway = 2;

// Answers 0, kPairNoGateway (the reason printed on standard error), or an error. Nothing is
// stored when the host, the relay settings or the length of the pairing text keep the QR
// code from being made. The wait for a starting gateway runs on `clock`.
awaitable<Result<int>> pair_command(CliCommand::Pair args, Console& console,
                                    const Clock& clock = real_clock());

}  // namespace vesk
