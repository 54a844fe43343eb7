// The fixed help texts of vesk's command tree and its version line.
//
// Every text is stored exactly as printed: plain ASCII, each line (the last included) ending in
// a line feed. Nothing here is generated from the option table.
#pragma once

#include <string_view>

namespace vesk {

inline constexpr std::string_view kVeskVersion = "1.9.0";
// What `--version` prints.
inline constexpr std::string_view kVersionText = "vesk 1.9.0\n";
// The host of the hosted relay service's default address, as the `add` and `relay configure`
// help texts name it.
inline constexpr std::string_view kHelpHostedRelayHost = "relay.vesk.example";

std::string_view root_help_text();
// The help text of a subcommand of the root ("serve", "relay", "stop-snapshot", ...) or, with
// a second word, of a relay subcommand ("relay", "run"). Empty for a path that names nothing.
std::string_view cli_help_text(std::string_view command, std::string_view relay_command = {});
// The part of a help text before its first blank line (the whole text when it has none).
std::string_view usage_head(std::string_view help);

}  // namespace vesk
