// `vesk serve`: the direct gateway. Checks the options, chooses the host the phone uses and
// the certificate the gateway presents, records both in the settings that `pair` and
// `status` read, starts the server and the agent watcher, prints where phones connect, and
// serves until Ctrl-C.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "async/async.h"
#include "base/console.h"
#include "base/result.h"
#include "cli/args.h"

namespace vesk {

// The exit status of a refused option combination (its reason on standard error).
inline constexpr int kServeOptionsRefused = 2;
inline constexpr int kServeStopped = 0;

// "127.0.0.1", "::1" and "localhost", compared byte for byte; nothing else is a loopback
// bind text (the addresses it resolves to are checked when plain HTTP is asked for).
bool is_loopback_bind_text(std::string_view bind);

// The refusal of step one, or none: the texts the user sees for contradictory or
// incomplete certificate options and for plain HTTP on a non-loopback bind text.
std::optional<std::string> serve_options_refusal(const ServeArgs& args);

// Answers kServeOptionsRefused, kServeStopped after Ctrl-C or when the server ends, or an
// error (the certificate, the port, the state store, listening).
awaitable<Result<int>> run_serve(ServeArgs args, Console& console);

}  // namespace vesk
