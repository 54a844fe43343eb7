// `vesk status`: a report of this host's configuration, paired devices and tavro's running
// sessions. It changes nothing: it reads the state file, resolves the pairing host and runs
// tavro once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "async/async.h"
#include "base/console.h"
#include "base/result.h"

namespace vesk {

inline constexpr auto kStatusTavroTimeout = std::chrono::seconds(6);
// The name of the crypto backend the report shows.
inline constexpr std::string_view kCryptoBackendName = "cryptography";

// Prints the report; 0, or the store's error (the lines printed before it stay printed).
// Texts from the state file, host discovery and tavro reach the terminal with their control
// characters replaced by U+FFFD.
awaitable<Result<int>> status_command(Console& console);

// The running session names of a `tavro session list --json` answer joined by ", ", or
// "none"; none when the answer is not UTF-8 JSON of the expected shape.
std::optional<std::string> running_sessions_text(std::string_view answer);

}  // namespace vesk
