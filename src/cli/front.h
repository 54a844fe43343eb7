// What the command line answers before any command runs: the early help and version answers,
// the rendering of parse errors, and the one call that turns the arguments into either a
// command to run or the output to print. Pure code: the caller does the printing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "cli/args.h"

namespace vesk {

struct CliOutput {
    std::string stdout_text;  // complete, final line feed included; "" for nothing
    std::string stderr_text;
    std::int32_t exit_code = 0;
};

// The process arguments after argument 0, each made valid UTF-8 (an invalid sequence becomes
// U+FFFD; nothing is refused).
std::vector<std::string> cli_arguments(int argc, const char* const* argv);

// -h, and prefixes of --help (3 to 6 bytes) and --version (3 to 9 bytes), optionally with
// "=...", among the arguments before the first positional one. Decided before any parser
// exists: the root help or the version line with status 0.
std::optional<CliOutput> prescan_help_version(const std::vector<std::string>& args);

// The output of a parse that ended in an error, a help request or a version request, as
// argparse words it: the usage head of the command concerned and "<label>: error: <message>"
// on standard error with status 2; help and version on standard output with status 0.
// `args` are the arguments after the program name.
CliOutput render_cli_error(const CliParseError& report, const std::vector<std::string>& args);

// Everything before the runtime: pre-scan, parse, conversion. With no subcommand the answer
// is the root help on standard output with status 1.
std::variant<CliCommand, CliOutput> read_command_line(const std::vector<std::string>& args);

// The lines the entry prints itself, each ending in a line feed.
// "vesk: " and the error with its causes, joined by ": ".
std::string cli_error_line(const Error& error);
// "vesk: cannot open the log file {path}: {error}".
std::string log_file_error_line(std::string_view path, const Error& error);
// "vesk: cannot start: {reason}".
std::string start_error_line(std::string_view reason);

}  // namespace vesk
