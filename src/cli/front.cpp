#include "cli/front.h"

#include "base/pytext.h"
#include "base/text.h"
#include "cli/help.h"

namespace vesk {

namespace {

constexpr std::int32_t kExitParseError = 2;
constexpr std::int32_t kExitNoSubcommand = 1;
constexpr std::size_t kShortestEarlyPrefix = 3;  // bytes: "--h", "--v"

bool is_prefix_of(std::string_view k, std::string_view full, std::size_t max_len) {
    return k.size() >= kShortestEarlyPrefix && k.size() <= max_len && full.starts_with(k);
}

// The command a parse error speaks about, chosen from the words alone (a value that does not
// start with "-" counts as a word, as argparse's own choice of subparser cannot see here).
struct Concerned {
    std::string_view help;
    std::string label;
    bool relay_group_alone = false;
};

Concerned command_concerned(const std::vector<std::string>& args) {
    Concerned c{root_help_text(), "vesk", false};
    std::size_t i = 0;
    while (i < args.size() && !args[i].empty() && args[i][0] == '-') ++i;
    if (i == args.size() || args[i].empty()) return c;
    const std::string& word = args[i];
    if (word == "relay") {
        c.help = cli_help_text("relay");
        c.label = "vesk relay";
        c.relay_group_alone = true;
        ++i;
        while (i < args.size() && !args[i].empty() && args[i][0] == '-') ++i;
        if (i == args.size() || args[i].empty()) return c;
        if (auto help = cli_help_text("relay", args[i]); !help.empty()) {
            c.help = help;
            c.label = "vesk relay " + args[i];
            c.relay_group_alone = false;
        }
        return c;
    }
    if (auto help = cli_help_text(word); !help.empty()) {
        c.help = help;
        c.label = "vesk " + word;
    }
    return c;
}

CliOutput framed(std::string_view help, std::string_view label, std::string_view message) {
    CliOutput out;
    out.stderr_text.append(usage_head(help));
    out.stderr_text.push_back('\n');
    out.stderr_text.append(label);
    out.stderr_text.append(": error: ");
    out.stderr_text.append(message);
    out.stderr_text.push_back('\n');
    out.exit_code = kExitParseError;
    return out;
}

std::string choices_text(const CliCommandSpec& command) {
    std::string out;
    for (const auto& sub : command.subcommands) {
        if (!sub.offered) continue;
        if (!out.empty()) out += ", ";
        out += py_repr_str(sub.name);
    }
    return out;
}

std::string long_form(const CliOption& option) { return "--" + option.name; }

// Re-reads the arguments to explain one that the parser could not place: an ambiguous prefix
// or an option left without its value, else none (the argument is simply unrecognized).
std::optional<std::string> explain_unplaced(const std::vector<std::string>& args) {
    const CliCommandSpec root = build_cli();
    const CliCommandSpec* current = &root;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || arg[0] != '-') {
            if (const auto* sub = current->subcommand(arg)) current = sub;
            continue;
        }
        if (arg == "-" || !arg.starts_with("--") || arg == "--") continue;
        const auto eq = arg.find('=');
        const std::string_view given = std::string_view(arg).substr(0, eq);
        std::string_view bare = given;
        while (bare.starts_with("--")) bare.remove_prefix(2);

        std::vector<const CliOption*> candidates;
        for (const auto& option : current->options) {
            if (option.name == bare) candidates.push_back(&option);
        }
        if (candidates.empty()) {
            for (const auto& option : current->options) {
                if (std::string_view(option.name).starts_with(bare)) candidates.push_back(&option);
            }
        }
        if (candidates.empty()) continue;
        if (candidates.size() > 1) {
            std::string names;
            for (const auto* option : candidates) {
                if (!names.empty()) names += ", ";
                names += long_form(*option);
            }
            return "ambiguous option: " + std::string(given) + " could match " + names;
        }
        const CliOption& option = *candidates.front();
        if (!option.takes_value() || eq != std::string::npos) continue;
        const std::string missing = "argument --" + option.name + ": expected one argument";
        if (i + 1 == args.size()) return missing;
        const std::string& next = args[i + 1];
        if (next.empty() || next[0] != '-' ||
            (option.kind == CliOptionKind::Integer && parse_int_option(next))) {
            ++i;
            continue;
        }
        return missing;
    }
    return std::nullopt;
}

// The parser's missing items, reduced to the option names among them.
std::string missing_list(const std::vector<std::string>& items) {
    std::string joined;
    for (const auto& item : items) {
        if (!joined.empty()) joined += ' ';
        joined += item;
    }
    std::string out;
    std::size_t pos = 0;
    while (pos <= joined.size()) {
        auto end = joined.find(' ', pos);
        if (end == std::string::npos) end = joined.size();
        const std::string_view word = std::string_view(joined).substr(pos, end - pos);
        if (word.starts_with("--")) {
            if (!out.empty()) out += ", ";
            out += word;
        }
        pos = end + 1;
    }
    return out;
}

std::string first_line_without_error_prefix(std::string_view message) {
    auto line = message.substr(0, message.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.starts_with("error: ")) line.remove_prefix(7);
    return std::string(line);
}

CliOutput root_help_output(std::int32_t status) {
    return CliOutput{std::string(root_help_text()), "", status};
}

}  // namespace

std::vector<std::string> cli_arguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(utf8_lossy(argv[i] ? argv[i] : ""));
    return args;
}

std::optional<CliOutput> prescan_help_version(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg.empty() || arg[0] != '-') return std::nullopt;
        const std::string_view k = std::string_view(arg).substr(0, arg.find('='));
        if (arg == "-h" || is_prefix_of(k, "--help", 6)) return root_help_output(0);
        if (is_prefix_of(k, "--version", 9)) return CliOutput{std::string(kVersionText), "", 0};
    }
    return std::nullopt;
}

CliOutput render_cli_error(const CliParseError& report, const std::vector<std::string>& args) {
    const Concerned c = command_concerned(args);
    const std::string& option = report.option;
    switch (report.kind) {
        case CliErrorKind::HelpRequest: return CliOutput{std::string(c.help), "", 0};
        case CliErrorKind::VersionRequest: return CliOutput{std::string(kVersionText), "", 0};
        case CliErrorKind::MissingValue:
            return framed(c.help, c.label, "argument " + option + ": expected one argument");
        case CliErrorKind::BadChoice:
            if (report.value.empty())
                return framed(c.help, c.label, "argument " + option + ": expected one argument");
            return framed(c.help, c.label,
                          "argument " + option + ": invalid value: " + py_repr_str(report.value));
        case CliErrorKind::BadInteger:
            return framed(c.help, c.label,
                          "argument " + option +
                              ": invalid int value: " + py_repr_str(report.value));
        case CliErrorKind::FlagValue:
            return framed(c.help, c.label,
                          "argument " + option +
                              ": ignored explicit argument " + py_repr_str(report.value));
        case CliErrorKind::RepeatedOption:
            return framed(c.help, c.label, "argument " + option + ": ambiguous option");
        case CliErrorKind::ValueRefused:
            return framed(c.help, c.label, "argument " + option + ": " + report.message);
        case CliErrorKind::MissingRequired:
            return framed(c.help, c.label,
                          "the following arguments are required: " + missing_list(report.items));
        case CliErrorKind::WrongCommand: {
            const CliCommandSpec root = build_cli();
            if (c.relay_group_alone) {
                return framed(c.help, c.label,
                              "argument relay_command: invalid choice: " +
                                  py_repr_str(report.value) + " (choose from " +
                                  choices_text(*root.subcommand("relay")) + ")");
            }
            return framed(root_help_text(), "vesk",
                          "argument command: invalid choice: " + py_repr_str(report.value) +
                              " (choose from " + choices_text(root) + ")");
        }
        case CliErrorKind::UnplacedArgument:
            if (auto message = explain_unplaced(args)) return framed(c.help, c.label, *message);
            return framed(root_help_text(), "vesk", "unrecognized arguments: " + report.value);
        case CliErrorKind::OtherError: break;
    }
    return framed(c.help, c.label, first_line_without_error_prefix(report.message));
}

std::variant<CliCommand, CliOutput> read_command_line(const std::vector<std::string>& args) {
    if (auto early = prescan_help_version(args)) return std::move(*early);
    const CliCommandSpec root = build_cli();
    auto parsed = parse_cli(root, args);
    if (auto* error = std::get_if<CliParseError>(&parsed)) return render_cli_error(*error, args);
    auto command = cli_command_from_matches(std::get<CliMatches>(parsed));
    if (!command) return root_help_output(kExitNoSubcommand);
    return std::move(*command);
}

std::string cli_error_line(const Error& error) { return "vesk: " + error.text() + "\n"; }

std::string log_file_error_line(std::string_view path, const Error& error) {
    return "vesk: cannot open the log file " + std::string(path) + ": " + error.text() + "\n";
}

std::string start_error_line(std::string_view reason) {
    return "vesk: cannot start: " + std::string(reason) + "\n";
}

}  // namespace vesk
