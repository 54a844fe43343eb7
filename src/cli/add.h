// `vesk add [name]`: a phone that reaches this host through a relay. On a host where nothing
// is set up yet it first registers with the hosted relay (unless --skip-hosted); then it adds
// a relay device with a fresh tunnel secret, shows its pairing text as a QR code, and makes
// sure the relay bridge runs now and at every logon.
#pragma once

#include <cstdint>
#include <string_view>

#include "async/async.h"
#include "base/console.h"
#include "base/result.h"
#include "cli/args.h"

namespace vesk {

inline constexpr int kAddNotSetUp = 2;  // no relay usable: the user must act first
inline constexpr std::int64_t kAddServicePort = 8443;
inline constexpr std::string_view kAddServiceBind = "127.0.0.1";

// 0, kAddNotSetUp (the reason printed), what install_service answers, or an error. The device
// exists from the moment it is stored, whatever fails later; nothing is stored when the
// pairing text cannot become a QR code.
awaitable<Result<int>> add_command(CliCommand::Add args, Console& console);

}  // namespace vesk
