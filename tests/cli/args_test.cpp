#include "cli/args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/front.h"

namespace vesk {
namespace {

using Args = std::vector<std::string>;
using namespace std::string_view_literals;

CliCommand command_of(const Args& args) {
    auto result = read_command_line(args);
    if (auto* out = std::get_if<CliOutput>(&result)) {
        ADD_FAILURE() << testing::PrintToString(args) << " did not parse: " << out->stderr_text;
        return {};
    }
    return std::get<CliCommand>(std::move(result));
}

// ---------------------------------------------------------------------------------------------
// The integer rule

TEST(CliArgs, IntegerRule) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"42", 42},
        {" 42 ", 42},
        {"\t\n42\r\x0b\x0c", 42},
        {"\xe2\x80\x83" "42\xe3\x80\x80", 42},  // EM SPACE, IDEOGRAPHIC SPACE
        {"\xc2\x85" "7", 7},                    // NEL is white space too
        {"+7", 7},
        {"-7", -7},
        {"1_000", 1000},
        {"-1_2_3", -123},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", 9223372036854775807},
        {"-9223372036854775807", -9223372036854775807},
        {"9_223_372_036_854_775_807", 9223372036854775807},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"-_1", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"4.0", std::nullopt},
        {"1 2", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE: ASCII digits only
        {"\x1c" "5", std::nullopt},  // not Unicode white space
        {"5\0"sv, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_int_option(c.text);
        if (c.value) {
            ASSERT_TRUE(got) << testing::PrintToString(std::string(c.text));
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got) << testing::PrintToString(std::string(c.text));
        }
    }
    EXPECT_EQ(parse_int_option("1__0").error().text(), "invalid int value: '1__0'");
    EXPECT_EQ(parse_int_option(" x'\n").error().text(), "invalid int value: \" x'\\n\"");
}

// ---------------------------------------------------------------------------------------------
// The parsed command line

struct CommandCase {
    Args args;
    std::function<void(const CliCommand&)> check;
};

TEST(CliArgs, CommandsCarryTheirFields) {
    const std::vector<CommandCase> cases = {
        {{"serve"},
         [](const CliCommand& c) {
             const auto& s = std::get<CliCommand::Serve>(c.value);
             EXPECT_EQ(s.bind, "127.0.0.1");
             EXPECT_EQ(s.port, 8443);
             EXPECT_EQ(s.host, "");
             EXPECT_EQ(s.cert, "");
             EXPECT_EQ(s.key, "");
             EXPECT_FALSE(s.insecure);
             EXPECT_EQ(s.log_file, "");
         }},
        {{"serve", "--bind", "0.0.0.0", "--po=-1", "--host", "auto", "--cert", "c.pem", "--key",
          "k.pem", "--insecure", "--log-file", "v.log"},
         [](const CliCommand& c) {
             const auto& s = std::get<CliCommand::Serve>(c.value);
             EXPECT_EQ(s.bind, "0.0.0.0");
             EXPECT_EQ(s.port, -1);  // ranges are the command's business
             EXPECT_EQ(s.host, "auto");
             EXPECT_EQ(s.cert, "c.pem");
             EXPECT_EQ(s.key, "k.pem");
             EXPECT_TRUE(s.insecure);
             EXPECT_EQ(s.log_file, "v.log");
             EXPECT_EQ(cli_log_file(c), "v.log");
         }},
        {{"serve", "--host", ""},
         [](const CliCommand& c) { EXPECT_EQ(std::get<CliCommand::Serve>(c.value).host, ""); }},
        {{"serve", "--port", "70000"},
         [](const CliCommand& c) { EXPECT_EQ(std::get<CliCommand::Serve>(c.value).port, 70000); }},
        {{"serve", "--po", "9000"},
         [](const CliCommand& c) { EXPECT_EQ(std::get<CliCommand::Serve>(c.value).port, 9000); }},
        {{"pair"},
         [](const CliCommand& c) {
             const auto& p = std::get<CliCommand::Pair>(c.value);
             EXPECT_EQ(p.ttl, 300);
             EXPECT_EQ(p.port, 0);
             EXPECT_EQ(p.url, "");
             EXPECT_EQ(p.label, "");
             EXPECT_FALSE(p.ascii || p.insecure || p.direct);
             EXPECT_EQ(cli_log_file(c), "");
         }},
        {{"pair", "--ttl", "1_000", "--url", "https://h:9", "--port", "8444", "--label=Work",
          "--ascii", "--insecure", "--direct"},
         [](const CliCommand& c) {
             const auto& p = std::get<CliCommand::Pair>(c.value);
             EXPECT_EQ(p.ttl, 1000);
             EXPECT_EQ(p.url, "https://h:9");
             EXPECT_EQ(p.port, 8444);
             EXPECT_EQ(p.label, "Work");
             EXPECT_TRUE(p.ascii && p.insecure && p.direct);
         }},
        {{"add"},
         [](const CliCommand& c) {
             const auto& a = std::get<CliCommand::Add>(c.value);
             EXPECT_EQ(a.name, "");
             EXPECT_FALSE(a.ascii || a.no_service || a.skip_hosted);
         }},
        {{"add", "--no-service", "Murl's iPhone", "--skip-hosted", "--ascii"},
         [](const CliCommand& c) {
             const auto& a = std::get<CliCommand::Add>(c.value);
             EXPECT_EQ(a.name, "Murl's iPhone");
             EXPECT_TRUE(a.ascii && a.no_service && a.skip_hosted);
         }},
        {{"add", "--", "-x"},
         [](const CliCommand& c) { EXPECT_EQ(std::get<CliCommand::Add>(c.value).name, "-x"); }},
        {{"add", "-5"},
         [](const CliCommand& c) { EXPECT_EQ(std::get<CliCommand::Add>(c.value).name, "-5"); }},
        {{"relay"},
         [](const CliCommand& c) {
             EXPECT_TRUE(std::holds_alternative<RelayArgs::Status>(
                 std::get<CliCommand::Relay>(c.value).value));
         }},
        {{"relay", "status"},
         [](const CliCommand& c) {
             EXPECT_TRUE(std::holds_alternative<RelayArgs::Status>(
                 std::get<CliCommand::Relay>(c.value).value));
         }},
        {{"relay", "unregister"},
         [](const CliCommand& c) {
             EXPECT_TRUE(std::holds_alternative<RelayArgs::Unregister>(
                 std::get<CliCommand::Relay>(c.value).value));
         }},
        {{"relay", "run"},
         [](const CliCommand& c) {
             EXPECT_EQ(std::get<RelayArgs::Run>(std::get<CliCommand::Relay>(c.value).value).log_file,
                       "");
             EXPECT_EQ(cli_log_file(c), "");
         }},
        {{"relay", "run", "--log=r.log"},
         [](const CliCommand& c) { EXPECT_EQ(cli_log_file(c), "r.log"); }},
        {{"relay", "configure", "--hosted"},
         [](const CliCommand& c) {
             const auto& r =
                 std::get<RelayArgs::Configure>(std::get<CliCommand::Relay>(c.value).value);
             EXPECT_TRUE(r.hosted);
             EXPECT_EQ(r.url, "");
             EXPECT_EQ(r.token, "");
             EXPECT_EQ(r.region, "");
         }},
        {{"relay", "configure", "--url", "wss://r.example/ws", "--hosted", "--token", "t",
          "--region", "eu"},
         [](const CliCommand& c) {
             const auto& r =
                 std::get<RelayArgs::Configure>(std::get<CliCommand::Relay>(c.value).value);
             EXPECT_EQ(r.url, "wss://r.example/ws");
             EXPECT_TRUE(r.hosted);
             EXPECT_EQ(r.token, "t");
             EXPECT_EQ(r.region, "eu");
         }},
        {{"status"},
         [](const CliCommand& c) { EXPECT_TRUE(std::holds_alternative<CliCommand::Status>(c.value)); }},
        {{"devices", "--revoke=-abc", "--rename", "id1", "--name", "Phone"},
         [](const CliCommand& c) {
             const auto& d = std::get<CliCommand::Devices>(c.value);
             EXPECT_EQ(d.revoke, "-abc");
             EXPECT_EQ(d.rename, "id1");
             EXPECT_EQ(d.name, "Phone");
         }},
        {{"devices"},
         [](const CliCommand& c) {
             const auto& d = std::get<CliCommand::Devices>(c.value);
             EXPECT_EQ(d.revoke + d.rename + d.name, "");
         }},
        {{"install-service"},
         [](const CliCommand& c) {
             const auto& i = std::get<CliCommand::InstallService>(c.value);
             EXPECT_EQ(i.port, 8443);
             EXPECT_EQ(i.bind, "127.0.0.1");
             EXPECT_FALSE(i.relay);
         }},
        {{"install-service", "--port", "-3", "--bind", "::", "--relay"},
         [](const CliCommand& c) {
             const auto& i = std::get<CliCommand::InstallService>(c.value);
             EXPECT_EQ(i.port, -3);
             EXPECT_EQ(i.bind, "::");
             EXPECT_TRUE(i.relay);
         }},
        {{"uninstall-service", "--relay", "--all"},
         [](const CliCommand& c) {
             const auto& u = std::get<CliCommand::UninstallService>(c.value);
             EXPECT_TRUE(u.relay && u.all);
         }},
        {{"uninstall-service"},
         [](const CliCommand& c) {
             const auto& u = std::get<CliCommand::UninstallService>(c.value);
             EXPECT_FALSE(u.relay || u.all);
         }},
        {{"stop-snapshot"},
         [](const CliCommand& c) {
             EXPECT_EQ(std::get<CliCommand::StopSnapshot>(c.value).agent, "claude");
         }},
        {{"stop-snapshot", "--agent", "codex"},
         [](const CliCommand& c) {
             EXPECT_EQ(std::get<CliCommand::StopSnapshot>(c.value).agent, "codex");
         }},
        // Unknown options before the command word do not hide the command's own errors, and
        // a hidden option is accepted through a prefix like any other.
        {{"serve", "--l", "x.log"}, [](const CliCommand& c) { EXPECT_EQ(cli_log_file(c), "x.log"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        c.check(command_of(c.args));
    }
}

TEST(CliArgs, NoSubcommandPrintsRootHelpWithStatusOne) {
    auto parsed = parse_cli(build_cli(), {});
    ASSERT_TRUE(std::holds_alternative<CliMatches>(parsed));
    EXPECT_TRUE(std::get<CliMatches>(parsed).path.empty());
    auto result = read_command_line({});
    ASSERT_TRUE(std::holds_alternative<CliOutput>(result));
    EXPECT_EQ(std::get<CliOutput>(result).stdout_text.size(), 896u);
    EXPECT_EQ(std::get<CliOutput>(result).exit_code, 1);
}

// ---------------------------------------------------------------------------------------------
// The parser's reports

struct ReportCase {
    Args args;
    CliErrorKind kind;
    std::string option;
    std::string value;
};

TEST(CliArgs, ParserReports) {
    const std::vector<ReportCase> cases = {
        {{"serve", "--bind"}, CliErrorKind::MissingValue, "--bind", ""},
        {{"serve", "--port", "x"}, CliErrorKind::BadInteger, "--port", "x"},
        {{"serve", "--port=  "}, CliErrorKind::BadInteger, "--port", "  "},
        {{"pair", "--direct=no"}, CliErrorKind::FlagValue, "--direct", "no"},
        {{"pair", "--ttl=0"}, CliErrorKind::ValueRefused, "--ttl", "0"},
        {{"pair", "--ascii", "--as"}, CliErrorKind::RepeatedOption, "--ascii", ""},
        {{"serve", "--log-file=a", "--log-file=b"}, CliErrorKind::RepeatedOption, "--log-file", ""},
        {{"relay", "configure", "--token", "t"}, CliErrorKind::MissingRequired, "", ""},
        {{"nope"}, CliErrorKind::WrongCommand, "", "nope"},
        {{"relay", "nope"}, CliErrorKind::WrongCommand, "", "nope"},
        {{"--", "serve"}, CliErrorKind::WrongCommand, "", "--"},
        {{"status", "--bogus=1"}, CliErrorKind::UnplacedArgument, "", "--bogus"},
        {{"status", "-xy"}, CliErrorKind::UnplacedArgument, "", "-x"},
        {{"status", "x", "y"}, CliErrorKind::UnplacedArgument, "", "x"},
        {{"--", }, CliErrorKind::UnplacedArgument, "", "--"},
        {{"serve", "--h=3"}, CliErrorKind::UnplacedArgument, "", "--h"},
        {{"serve", "-h"}, CliErrorKind::HelpRequest, "", ""},
        {{"serve", "-hhh"}, CliErrorKind::HelpRequest, "", ""},
        {{"serve", "-hhx"}, CliErrorKind::FlagValue, "--help", "x"},
        {{"--vers"}, CliErrorKind::VersionRequest, "", ""},
        {{"--version=2"}, CliErrorKind::FlagValue, "--version", "2"},
        // Unplaced arguments are reported only after every other check.
        {{"--bogus", "pair", "--ttl", "q"}, CliErrorKind::BadInteger, "--ttl", "q"},
        {{"relay", "configure", "--bogus"}, CliErrorKind::MissingRequired, "", ""},
    };
    const CliCommandSpec tree = build_cli();
    for (const auto& c : cases) {
        auto parsed = parse_cli(tree, c.args);
        ASSERT_TRUE(std::holds_alternative<CliParseError>(parsed)) << testing::PrintToString(c.args);
        const auto& e = std::get<CliParseError>(parsed);
        EXPECT_EQ(e.kind, c.kind) << testing::PrintToString(c.args);
        EXPECT_EQ(e.option, c.option) << testing::PrintToString(c.args);
        EXPECT_EQ(e.value, c.value) << testing::PrintToString(c.args);
    }
}

// ---------------------------------------------------------------------------------------------
// The tree

TEST(CliArgs, TreeShape) {
    const CliCommandSpec root = build_cli();
    EXPECT_EQ(root.name, "vesk");
    ASSERT_EQ(root.options.size(), 2u);
    EXPECT_EQ(root.options[0].kind, CliOptionKind::Help);
    EXPECT_EQ(root.options[1].kind, CliOptionKind::Version);

    std::vector<std::string> names;
    for (const auto& sub : root.subcommands) {
        names.push_back(sub.name);
        ASSERT_FALSE(sub.options.empty());
        EXPECT_EQ(sub.options[0].kind, CliOptionKind::Help) << sub.name;
        for (std::size_t i = 1; i < sub.options.size(); ++i)
            EXPECT_NE(sub.options[i].kind, CliOptionKind::Version) << sub.name;
        EXPECT_EQ(sub.offered, sub.name != "stop-snapshot");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"serve", "pair", "add", "relay", "status", "devices",
                                               "install-service", "uninstall-service",
                                               "stop-snapshot"}));
    const auto* relay = root.subcommand("relay");
    ASSERT_NE(relay, nullptr);
    std::vector<std::string> relay_names;
    for (const auto& sub : relay->subcommands) relay_names.push_back(sub.name);
    EXPECT_EQ(relay_names, (std::vector<std::string>{"configure", "run", "status", "unregister"}));

    // Hidden options: only the two log files.
    std::vector<std::string> hidden;
    auto collect = [&hidden](const CliCommandSpec& c, const std::string& path) {
        for (const auto& o : c.options) {
            if (o.hidden) hidden.push_back(path + " --" + o.name);
        }
    };
    for (const auto& sub : root.subcommands) {
        collect(sub, sub.name);
        for (const auto& inner : sub.subcommands) collect(inner, sub.name + " " + inner.name);
    }
    EXPECT_EQ(hidden, (std::vector<std::string>{"serve --log-file", "relay run --log-file"}));
    EXPECT_EQ(root.subcommand("add")->positional, "name");
    EXPECT_EQ(root.subcommand("ser"), nullptr);  // command words are never abbreviated
}

}  // namespace
}  // namespace vesk
