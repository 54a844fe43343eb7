// vesk's command tree, its parser and the parsed command line.
//
// The parser follows Python's argparse: long options only (besides -h), unique prefixes of
// long names, a value after "=" or as the next argument, negative numbers as values of integer
// options. Where vesk is stricter it says so below. Pure code: no I/O, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace vesk {

// ---- The command tree -------------------------------------------------------------------

enum class CliOptionKind : std::uint8_t { Help, Version, Text, Integer, Flag };

struct CliOption {
    std::string name;  // long form is "--" + name; also the key of its value
    CliOptionKind kind = CliOptionKind::Flag;
    std::optional<std::string> default_text;  // text and integer options
    bool hidden = false;                       // accepted, named in no help text
    std::string required_unless;               // partner whose presence waives this option
    std::optional<std::int64_t> minimum;       // integer options refused below this
    bool takes_value() const {
        return kind == CliOptionKind::Text || kind == CliOptionKind::Integer;
    }
};

struct CliCommandSpec {
    std::string name;
    std::string_view help;            // the fixed help text
    std::vector<CliOption> options;   // help option first
    std::string positional;           // name of the one optional positional, "" for none
    std::vector<CliCommandSpec> subcommands;
    std::string subcommand_dest;      // "command" / "relay_command": names it in errors
    bool offered = true;              // false: absent from help texts and from "choose from"

    const CliCommandSpec* subcommand(std::string_view word) const;
};

// The whole tree, built anew on every call.
CliCommandSpec build_cli();
// A command with `name` and `help` whose first option is -h/--help.
CliCommandSpec cli_subcommand(std::string name, std::string_view help);
CliOption text_option(std::string name, std::string default_text);
CliOption int_option(std::string name, std::string default_text);
CliOption flag_option(std::string name);

// The integer rule of integer options: Unicode white space trimmed at both ends, one optional
// sign, then ASCII digits with single "_" between them, at most 9223372036854775807. Fails with
// "invalid int value: " and the Python repr of `text`.
Result<std::int64_t> parse_int_option(std::string_view text);

// ---- Parsing ----------------------------------------------------------------------------

enum class CliErrorKind : std::uint8_t {
    MissingValue,     // option
    BadChoice,        // option, value
    BadInteger,       // option, value as typed
    FlagValue,        // option, value
    RepeatedOption,   // option
    MissingRequired,  // items: the missing options
    WrongCommand,     // value: the word
    UnplacedArgument, // value: the argument as named for the user
    ValueRefused,     // option, message: an integer outside the option's range
    HelpRequest,
    VersionRequest,
    OtherError,       // message
};

struct CliParseError {
    CliErrorKind kind = CliErrorKind::OtherError;
    std::string option;  // "--name"
    std::string value;
    std::vector<std::string> items;
    std::string message;
};

using CliValue = std::variant<std::string, std::int64_t, bool>;

// A successful parse: the chosen command path (empty: no subcommand; {"relay"}: relay without
// a relay subcommand) and every option of the deepest command, by name, defaults filled in.
struct CliMatches {
    std::vector<std::string> path;
    std::vector<std::pair<std::string, CliValue>> values;

    const CliValue* find(std::string_view name) const;
    std::string text(std::string_view name) const;      // "" when absent
    std::int64_t integer(std::string_view name) const;  // 0 when absent
    bool flag(std::string_view name) const;
};

// Parses the arguments after the program name. Beyond argparse: an option given twice is an
// error; a text option never takes a next argument that starts with "-" (other than "-"
// itself); `--url` of `relay configure` is required unless `--hosted` is given; the first
// argument that fits nowhere is reported (argparse reports them all).
std::variant<CliMatches, CliParseError> parse_cli(const CliCommandSpec& root,
                                                  const std::vector<std::string>& args);

// ---- The parsed command line ------------------------------------------------------------

struct ServeArgs {
    std::string bind;
    std::int64_t port = 0;
    std::string host;
    std::string cert;
    std::string key;
    bool insecure = false;
    std::string log_file;
};

struct RelayArgs {
    struct Configure {
        std::string url;
        std::string token;
        std::string region;
        bool hosted = false;
    };
    struct Run {
        std::string log_file;
    };
    struct Status {};
    struct Unregister {};
    std::variant<Configure, Run, Status, Unregister> value;
};

struct CliCommand {
    using Serve = ServeArgs;
    struct Pair {
        std::int64_t ttl = 0;
        std::string url;
        std::int64_t port = 0;
        std::string label;
        bool ascii = false;
        bool insecure = false;
        bool direct = false;
    };
    struct Add {
        std::string name;
        bool ascii = false;
        bool no_service = false;
        bool skip_hosted = false;
    };
    using Relay = RelayArgs;
    struct Status {};
    struct Devices {
        std::string revoke;
        std::string rename;
        std::string name;
    };
    struct InstallService {
        std::int64_t port = 0;
        std::string bind;
        bool relay = false;
    };
    struct UninstallService {
        bool relay = false;
        bool all = false;
    };
    struct StopSnapshot {
        std::string agent;
    };
    std::variant<Serve, Pair, Add, Relay, Status, Devices, InstallService, UninstallService,
                 StopSnapshot>
        value;
};

// The command the matches select; none when no subcommand was given at the root.
std::optional<CliCommand> cli_command_from_matches(const CliMatches& matches);

// The `--log-file` text of `serve` and `relay run`; "" for every other command.
std::string_view cli_log_file(const CliCommand& command);

}  // namespace vesk
