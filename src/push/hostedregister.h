// Registration of this host with the hosted relay service: check the current registration,
// remove an earlier one, register (one retry when the service asks for a short wait), keep
// the management credential in hosted-relay.json and point the relay settings at the hosted
// relay. It prints all its own lines; the callers learn only the outcome.
#pragma once

#include <chrono>
#include <string>

#include "async/async.h"
#include "async/clock.h"
#include "base/console.h"
#include "base/result.h"
#include "state/state.h"

namespace vesk {

// The longest wait the registration honours before its one retry.
inline constexpr std::uint64_t kHostedRetryMaxSeconds = 60;

enum class RegistrationOutcome {
    Created,   // a new registration is in place and stored
    Existing,  // the current registration works; nothing changed
    NotDone,   // nothing new was registered; the reason was printed
};

// Errors: "could not keep the hosted relay's management credential in {} ({})" (the new
// registration is deleted again first), and the store's errors of reading the relay devices
// and updating the settings (then hosted-relay.json already holds the new registration).
// Credentials are never printed.
awaitable<Result<RegistrationOutcome>> register_hosted_relay(std::string base_url, StateStore& store,
                                                             Console& console, const Clock& clock = real_clock());

}  // namespace vesk
