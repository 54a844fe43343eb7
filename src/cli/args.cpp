#include "cli/args.h"

#include <limits>
#include <span>

#include "base/pytext.h"
#include "base/text.h"
#include "cli/help.h"

namespace vesk {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinPairTtlSeconds = 1;

std::string long_form(const CliOption& option) { return "--" + option.name; }

// argparse's test for an argument that reads as a negative number ("-5", "-.5", "-1.5") and so
// is a positional word rather than an option.
bool looks_like_negative_number(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    std::string_view rest = arg.substr(1);
    const auto dot = rest.find('.');
    auto all_digits = [](std::string_view s) {
        for (char c : s) {
            if (!is_ascii_digit(c)) return false;
        }
        return true;
    };
    if (dot == std::string_view::npos) return all_digits(rest);
    return all_digits(rest.substr(0, dot)) && dot + 1 < rest.size() &&
           all_digits(rest.substr(dot + 1));
}

// ---- Classification of one argument against one command's options ----------------------

enum class TokenClass : std::uint8_t { Word, DoubleDash, Option, Unknown };

struct Token {
    TokenClass cls = TokenClass::Word;
    const CliOption* option = nullptr;
    bool short_form = false;                    // written as "-h..."
    std::optional<std::string> explicit_value;  // the text after "=" (or after "-h")
};

struct Classified {
    Token token;
    bool ambiguous = false;
};

const CliOption* exact_option(const CliCommandSpec& command, std::string_view text) {
    for (const auto& option : command.options) {
        if (option.kind == CliOptionKind::Help && text == "-h") return &option;
        if (text.size() == option.name.size() + 2 && text.starts_with("--") &&
            text.substr(2) == option.name)
            return &option;
    }
    return nullptr;
}

Token option_token(const CliOption* option, std::string_view written,
                   std::optional<std::string> explicit_value) {
    Token t;
    t.cls = TokenClass::Option;
    t.option = option;
    t.short_form = !written.starts_with("--");
    t.explicit_value = std::move(explicit_value);
    return t;
}

Classified classify(const CliCommandSpec& command, std::string_view arg) {
    Classified out;
    if (arg.empty() || arg[0] != '-') return out;
    if (const auto* option = exact_option(command, arg)) {
        out.token = option_token(option, arg, std::nullopt);
        return out;
    }
    if (arg.size() == 1) return out;
    const auto eq = arg.find('=');
    if (eq != std::string_view::npos) {
        if (const auto* option = exact_option(command, arg.substr(0, eq))) {
            out.token = option_token(option, arg, std::string(arg.substr(eq + 1)));
            return out;
        }
    }
    std::vector<Token> candidates;
    if (arg[1] == '-') {
        const std::string_view prefix = arg.substr(0, eq);
        std::optional<std::string> value;
        if (eq != std::string_view::npos) value = std::string(arg.substr(eq + 1));
        for (const auto& option : command.options) {
            if (long_form(option).starts_with(prefix))
                candidates.push_back(option_token(&option, "--", value));
        }
    } else if (arg.substr(0, 2) == "-h") {
        for (const auto& option : command.options) {
            if (option.kind == CliOptionKind::Help)
                candidates.push_back(option_token(&option, "-", std::string(arg.substr(2))));
        }
    }
    if (candidates.size() > 1) {
        out.ambiguous = true;
        return out;
    }
    if (candidates.size() == 1) {
        out.token = std::move(candidates.front());
        return out;
    }
    if (looks_like_negative_number(arg)) return out;
    if (arg.find(' ') != std::string_view::npos) return out;
    out.token.cls = TokenClass::Unknown;
    return out;
}

// How an argument that fits nowhere is named to the user: a long option without its "=" part,
// a short option as "-" and its first letter, anything else as typed.
std::string unplaced_name(std::string_view arg, TokenClass cls) {
    if (cls == TokenClass::DoubleDash) return "--";
    if (cls == TokenClass::Word) return std::string(arg);
    if (arg.starts_with("--")) return std::string(arg.substr(0, arg.find('=')));
    std::size_t pos = 1;
    utf8_next(arg, pos);
    return std::string(arg.substr(0, pos));
}

// ---- Parsing one command level ------------------------------------------------------------

struct ParseState {
    std::vector<std::string> unplaced;  // in argument order
    CliMatches matches;
};

CliParseError make_error(CliErrorKind kind, const CliOption* option = nullptr,
                         std::string value = {}) {
    CliParseError e;
    e.kind = kind;
    if (option) e.option = long_form(*option);
    e.value = std::move(value);
    return e;
}

// A value option's next argument is its value when argparse would read it as a positional and,
// stricter than argparse, it does not start with "-" (a lone "-" does not count) unless it is
// a negative number given to an integer option.
bool takes_as_value(const CliOption& option, const Token& next, std::string_view arg) {
    if (next.cls != TokenClass::Word) return false;
    if (arg.size() <= 1 || arg[0] != '-') return true;
    return option.kind == CliOptionKind::Integer && looks_like_negative_number(arg);
}

class LevelParser {
public:
    LevelParser(const CliCommandSpec& command, std::span<const std::string> args,
                ParseState& state)
        : command_(command), args_(args), state_(state), seen_(command.options.size(), false) {}

    std::optional<CliParseError> run();

private:
    std::optional<CliParseError> consume_option(std::size_t& i);
    std::optional<CliParseError> store_value(const CliOption& option, std::string value);
    std::optional<CliParseError> consume_positional(std::size_t& i);
    std::size_t index_of(const CliOption& option) const {
        return static_cast<std::size_t>(&option - command_.options.data());
    }
    void set_value(const std::string& name, CliValue value) {
        for (auto& [key, v] : state_.matches.values) {
            if (key == name) {
                v = std::move(value);
                return;
            }
        }
    }

    const CliCommandSpec& command_;
    std::span<const std::string> args_;
    ParseState& state_;
    std::vector<Token> tokens_;
    std::vector<bool> seen_;
    bool subcommand_done_ = false;
    bool positional_done_ = false;
};

std::optional<CliParseError> LevelParser::run() {
    // Every argument is classified before any is consumed, so an ambiguous prefix anywhere
    // at this level is reported ahead of the other errors, as argparse does.
    bool after_double_dash = false;
    for (const auto& arg : args_) {
        if (after_double_dash) {
            tokens_.push_back(Token{});
            continue;
        }
        if (arg == "--") {
            after_double_dash = true;
            tokens_.push_back(Token{TokenClass::DoubleDash, nullptr, false, std::nullopt});
            continue;
        }
        auto c = classify(command_, arg);
        if (c.ambiguous)
            return make_error(CliErrorKind::UnplacedArgument, nullptr,
                              std::string(arg.substr(0, arg.find('='))));
        tokens_.push_back(std::move(c.token));
    }

    state_.matches.values.clear();
    for (const auto& option : command_.options) {
        switch (option.kind) {
            case CliOptionKind::Text:
                state_.matches.values.emplace_back(option.name,
                                                   option.default_text.value_or(""));
                break;
            case CliOptionKind::Integer: {
                auto v = parse_int_option(option.default_text.value_or("0"));
                state_.matches.values.emplace_back(option.name, v ? *v : std::int64_t{0});
                break;
            }
            case CliOptionKind::Flag: state_.matches.values.emplace_back(option.name, false); break;
            case CliOptionKind::Help:
            case CliOptionKind::Version: break;
        }
    }
    if (!command_.positional.empty())
        state_.matches.values.emplace_back(command_.positional, std::string());

    std::size_t i = 0;
    while (i < tokens_.size()) {
        switch (tokens_[i].cls) {
            case TokenClass::Option: {
                if (auto e = consume_option(i)) return e;
                break;
            }
            case TokenClass::Unknown:
                state_.unplaced.push_back(unplaced_name(args_[i], TokenClass::Unknown));
                ++i;
                break;
            case TokenClass::Word:
            case TokenClass::DoubleDash: {
                if (!command_.subcommands.empty() && !subcommand_done_) {
                    if (tokens_[i].cls == TokenClass::DoubleDash && i + 1 == tokens_.size()) {
                        // argparse needs a word after "--" before it reads a command word.
                        state_.unplaced.push_back("--");
                        ++i;
                        break;
                    }
                    const std::string& word = args_[i];
                    const CliCommandSpec* sub = command_.subcommand(word);
                    if (!sub) return make_error(CliErrorKind::WrongCommand, nullptr, word);
                    subcommand_done_ = true;
                    state_.matches.path.push_back(sub->name);
                    // Everything after the command word belongs to the subcommand.
                    return LevelParser(*sub, args_.subspan(i + 1), state_).run();
                }
                if (auto e = consume_positional(i)) return e;
                break;
            }
        }
    }

    for (const auto& option : command_.options) {
        if (option.required_unless.empty() || seen_[index_of(option)]) continue;
        bool partner_seen = false;
        for (const auto& other : command_.options) {
            if (other.name == option.required_unless) partner_seen = seen_[index_of(other)];
        }
        if (!partner_seen) {
            auto e = make_error(CliErrorKind::MissingRequired);
            e.items.push_back(long_form(option));
            return e;
        }
    }
    return std::nullopt;
}

std::optional<CliParseError> LevelParser::consume_option(std::size_t& i) {
    const Token& token = tokens_[i];
    const CliOption& option = *token.option;
    ++i;
    if (option.kind == CliOptionKind::Help || option.kind == CliOptionKind::Version) {
        if (!token.explicit_value)
            return make_error(option.kind == CliOptionKind::Help ? CliErrorKind::HelpRequest
                                                                 : CliErrorKind::VersionRequest);
        std::string_view rest = *token.explicit_value;
        // "-hh" is -h twice; any other letter after -h is a value it cannot take.
        if (token.short_form) {
            while (!rest.empty() && rest.front() == 'h') rest.remove_prefix(1);
            if (rest.empty() && !token.explicit_value->empty())
                return make_error(CliErrorKind::HelpRequest);
        }
        return make_error(CliErrorKind::FlagValue, &option, std::string(rest));
    }
    if (seen_[index_of(option)]) return make_error(CliErrorKind::RepeatedOption, &option);
    seen_[index_of(option)] = true;
    if (option.kind == CliOptionKind::Flag) {
        if (token.explicit_value)
            return make_error(CliErrorKind::FlagValue, &option, *token.explicit_value);
        set_value(option.name, true);
        return std::nullopt;
    }
    if (token.explicit_value) return store_value(option, *token.explicit_value);
    if (i >= tokens_.size() || !takes_as_value(option, tokens_[i], args_[i]))
        return make_error(CliErrorKind::MissingValue, &option);
    return store_value(option, args_[i++]);
}

std::optional<CliParseError> LevelParser::store_value(const CliOption& option,
                                                      std::string value) {
    if (option.kind == CliOptionKind::Text) {
        set_value(option.name, std::move(value));
        return std::nullopt;
    }
    auto number = parse_int_option(value);
    if (!number) return make_error(CliErrorKind::BadInteger, &option, std::move(value));
    if (option.minimum && *number < *option.minimum) {
        auto e = make_error(CliErrorKind::ValueRefused, &option, std::move(value));
        e.message = "must be at least " + std::to_string(*option.minimum);
        return e;
    }
    set_value(option.name, *number);
    return std::nullopt;
}

// The one optional positional, matched the way argparse matches nargs="?": a "--" before it,
// the word, a "--" after it; the first "--" is dropped from what it took.
std::optional<CliParseError> LevelParser::consume_positional(std::size_t& i) {
    if (command_.positional.empty() || positional_done_) {
        state_.unplaced.push_back(unplaced_name(args_[i], tokens_[i].cls));
        ++i;
        return std::nullopt;
    }
    positional_done_ = true;
    std::vector<std::string_view> taken;
    if (tokens_[i].cls == TokenClass::DoubleDash) taken.push_back(args_[i++]);
    if (i < tokens_.size() && tokens_[i].cls == TokenClass::Word) taken.push_back(args_[i++]);
    if (i < tokens_.size() && tokens_[i].cls == TokenClass::DoubleDash) taken.push_back(args_[i++]);
    for (auto it = taken.begin(); it != taken.end(); ++it) {
        if (*it == "--") {
            taken.erase(it);
            break;
        }
    }
    if (!taken.empty()) set_value(command_.positional, std::string(taken.front()));
    return std::nullopt;
}

}  // namespace

// ---- The tree -----------------------------------------------------------------------------

const CliCommandSpec* CliCommandSpec::subcommand(std::string_view word) const {
    for (const auto& sub : subcommands) {
        if (sub.name == word) return &sub;
    }
    return nullptr;
}

CliCommandSpec cli_subcommand(std::string name, std::string_view help) {
    CliCommandSpec command;
    command.name = std::move(name);
    command.help = help;
    CliOption help_option;
    help_option.name = "help";
    help_option.kind = CliOptionKind::Help;
    command.options.push_back(std::move(help_option));
    return command;
}

CliOption text_option(std::string name, std::string default_text) {
    CliOption option;
    option.name = std::move(name);
    option.kind = CliOptionKind::Text;
    option.default_text = std::move(default_text);
    return option;
}

CliOption int_option(std::string name, std::string default_text) {
    CliOption option = text_option(std::move(name), std::move(default_text));
    option.kind = CliOptionKind::Integer;
    return option;
}

CliOption flag_option(std::string name) {
    CliOption option;
    option.name = std::move(name);
    option.kind = CliOptionKind::Flag;
    return option;
}

CliCommandSpec build_cli() {
    auto hidden = [](CliOption option) {
        option.hidden = true;
        return option;
    };

    CliCommandSpec root = cli_subcommand("vesk", root_help_text());
    CliOption version;
    version.name = "version";
    version.kind = CliOptionKind::Version;
    root.options.push_back(std::move(version));
    root.subcommand_dest = "command";

    auto serve = cli_subcommand("serve", cli_help_text("serve"));
    serve.options.push_back(text_option("bind", "127.0.0.1"));
    serve.options.push_back(int_option("port", "8443"));
    serve.options.push_back(text_option("host", ""));
    serve.options.push_back(text_option("cert", ""));
    serve.options.push_back(text_option("key", ""));
    serve.options.push_back(flag_option("insecure"));
    serve.options.push_back(hidden(text_option("log-file", "")));
    root.subcommands.push_back(std::move(serve));

    auto pair = cli_subcommand("pair", cli_help_text("pair"));
    CliOption ttl = int_option("ttl", "300");
    ttl.minimum = kMinPairTtlSeconds;  // a code that is never valid cannot be redeemed
    pair.options.push_back(std::move(ttl));
    pair.options.push_back(text_option("url", ""));
    pair.options.push_back(int_option("port", "0"));
    pair.options.push_back(text_option("label", ""));
    pair.options.push_back(flag_option("ascii"));
    pair.options.push_back(flag_option("insecure"));
    pair.options.push_back(flag_option("direct"));
    root.subcommands.push_back(std::move(pair));

    auto add = cli_subcommand("add", cli_help_text("add"));
    add.positional = "name";
    add.options.push_back(flag_option("ascii"));
    add.options.push_back(flag_option("no-service"));
    add.options.push_back(flag_option("skip-hosted"));
    root.subcommands.push_back(std::move(add));

    auto relay = cli_subcommand("relay", cli_help_text("relay"));
    relay.subcommand_dest = "relay_command";
    auto configure = cli_subcommand("configure", cli_help_text("relay", "configure"));
    CliOption url;
    url.name = "url";
    url.kind = CliOptionKind::Text;
    url.required_unless = "hosted";
    configure.options.push_back(std::move(url));
    configure.options.push_back(flag_option("hosted"));
    configure.options.push_back(text_option("token", ""));
    configure.options.push_back(text_option("region", ""));
    relay.subcommands.push_back(std::move(configure));
    auto run = cli_subcommand("run", cli_help_text("relay", "run"));
    run.options.push_back(hidden(text_option("log-file", "")));
    relay.subcommands.push_back(std::move(run));
    relay.subcommands.push_back(cli_subcommand("status", cli_help_text("relay", "status")));
    relay.subcommands.push_back(
        cli_subcommand("unregister", cli_help_text("relay", "unregister")));
    root.subcommands.push_back(std::move(relay));

    root.subcommands.push_back(cli_subcommand("status", cli_help_text("status")));

    auto devices = cli_subcommand("devices", cli_help_text("devices"));
    devices.options.push_back(text_option("revoke", ""));
    devices.options.push_back(text_option("rename", ""));
    devices.options.push_back(text_option("name", ""));
    root.subcommands.push_back(std::move(devices));

    auto install = cli_subcommand("install-service", cli_help_text("install-service"));
    install.options.push_back(int_option("port", "8443"));
    install.options.push_back(text_option("bind", "127.0.0.1"));
    install.options.push_back(flag_option("relay"));
    root.subcommands.push_back(std::move(install));

    auto uninstall = cli_subcommand("uninstall-service", cli_help_text("uninstall-service"));
    uninstall.options.push_back(flag_option("relay"));
    uninstall.options.push_back(flag_option("all"));
    root.subcommands.push_back(std::move(uninstall));

    // Run by coding agents' Stop hooks, not by people: offered nowhere.
    auto stop = cli_subcommand("stop-snapshot", cli_help_text("stop-snapshot"));
    stop.options.push_back(text_option("agent", "claude"));
    stop.offered = false;
    root.subcommands.push_back(std::move(stop));
    return root;
}

Result<std::int64_t> parse_int_option(std::string_view text) {
    auto invalid = [text] { return Error("invalid int value: " + py_repr_str(text)); };
    std::string_view s = unicode_trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '_' || s.back() == '_') return invalid();
    std::uint64_t magnitude = 0;
    char previous = 0;
    for (char c : s) {
        if (c == '_') {
            if (previous == '_') return invalid();
        } else if (is_ascii_digit(c)) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (magnitude > (static_cast<std::uint64_t>(kInt64Max) - digit) / 10)
                return invalid();
            magnitude = magnitude * 10 + digit;
        } else {
            return invalid();
        }
        previous = c;
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

// ---- Parsing --------------------------------------------------------------------------------

const CliValue* CliMatches::find(std::string_view name) const {
    for (const auto& [key, value] : values) {
        if (key == name) return &value;
    }
    return nullptr;
}

std::string CliMatches::text(std::string_view name) const {
    const auto* v = find(name);
    if (const auto* s = v ? std::get_if<std::string>(v) : nullptr) return *s;
    return {};
}

std::int64_t CliMatches::integer(std::string_view name) const {
    const auto* v = find(name);
    if (const auto* n = v ? std::get_if<std::int64_t>(v) : nullptr) return *n;
    return 0;
}

bool CliMatches::flag(std::string_view name) const {
    const auto* v = find(name);
    if (const auto* b = v ? std::get_if<bool>(v) : nullptr) return *b;
    return false;
}

std::variant<CliMatches, CliParseError> parse_cli(const CliCommandSpec& root,
                                                  const std::vector<std::string>& args) {
    ParseState state;
    if (auto e = LevelParser(root, args, state).run()) return std::move(*e);
    // Arguments that fit nowhere are reported last, after every other check, as argparse does.
    if (!state.unplaced.empty())
        return make_error(CliErrorKind::UnplacedArgument, nullptr, state.unplaced.front());
    return std::move(state.matches);
}

// ---- The parsed command line ------------------------------------------------------------

std::optional<CliCommand> cli_command_from_matches(const CliMatches& m) {
    if (m.path.empty()) return std::nullopt;
    const std::string& word = m.path.front();
    CliCommand command;
    if (word == "serve") {
        command.value = ServeArgs{m.text("bind"), m.integer("port"), m.text("host"),
                                  m.text("cert"),      m.text("key"),      m.flag("insecure"),
                                  m.text("log-file")};
    } else if (word == "pair") {
        command.value = CliCommand::Pair{m.integer("ttl"), m.text("url"),   m.integer("port"),
                                         m.text("label"),  m.flag("ascii"), m.flag("insecure"),
                                         m.flag("direct")};
    } else if (word == "add") {
        command.value = CliCommand::Add{m.text("name"), m.flag("ascii"), m.flag("no-service"),
                                        m.flag("skip-hosted")};
    } else if (word == "relay") {
        RelayArgs relay{RelayArgs::Status{}};
        const std::string sub = m.path.size() > 1 ? m.path[1] : std::string();
        if (sub == "configure") {
            relay.value = RelayArgs::Configure{m.text("url"), m.text("token"), m.text("region"),
                                               m.flag("hosted")};
        } else if (sub == "run") {
            relay.value = RelayArgs::Run{m.text("log-file")};
        } else if (sub == "unregister") {
            relay.value = RelayArgs::Unregister{};
        }
        command.value = std::move(relay);
    } else if (word == "status") {
        command.value = CliCommand::Status{};
    } else if (word == "devices") {
        command.value = CliCommand::Devices{m.text("revoke"), m.text("rename"), m.text("name")};
    } else if (word == "install-service") {
        command.value =
            CliCommand::InstallService{m.integer("port"), m.text("bind"), m.flag("relay")};
    } else if (word == "uninstall-service") {
        command.value = CliCommand::UninstallService{m.flag("relay"), m.flag("all")};
    } else if (word == "stop-snapshot") {
        command.value = CliCommand::StopSnapshot{m.text("agent")};
    } else {
        return std::nullopt;  // the parser accepts no other word
    }
    return command;
}

std::string_view cli_log_file(const CliCommand& command) {
    if (const auto* serve = std::get_if<CliCommand::Serve>(&command.value)) return serve->log_file;
    if (const auto* relay = std::get_if<CliCommand::Relay>(&command.value)) {
        if (const auto* run = std::get_if<RelayArgs::Run>(&relay->value)) return run->log_file;
    }
    return {};
}

}  // namespace vesk
