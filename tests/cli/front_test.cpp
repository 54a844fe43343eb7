#include "cli/front.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/help.h"
#include "support/python_oracle.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

CliOutput output_of(const Args& args) {
    auto result = read_command_line(args);
    if (auto* out = std::get_if<CliOutput>(&result)) return *out;
    return CliOutput{"", "", 0};  // a command to run: nothing printed yet
}

std::string shown(const Args& args) {
    std::string s = "vesk";
    for (const auto& a : args) s += " [" + a + "]";
    return s;
}

const std::string kRootHead =
    "usage: vesk [-h] [--version]\n"
    "            {serve,pair,add,relay,status,devices,install-service,uninstall-service} ...\n";
const std::string kServeHead =
    "usage: vesk serve [-h] [--bind BIND] [--port PORT] [--host HOST] [--cert CERT]\n"
    "                  [--key KEY] [--insecure]\n";
const std::string kPairHead =
    "usage: vesk pair [-h] [--ttl TTL] [--url URL] [--port PORT] [--label LABEL]\n"
    "                 [--ascii] [--insecure] [--direct]\n";
const std::string kDevicesHead =
    "usage: vesk devices [-h] [--revoke REVOKE] [--rename ID] [--name NAME]\n";
const std::string kRelayHead = "usage: vesk relay [-h] {configure,run,status,unregister} ...\n";
const std::string kConfigureHead =
    "usage: vesk relay configure [-h] (--url URL | --hosted) [--token TOKEN]\n"
    "                            [--region REGION]\n";

// ---------------------------------------------------------------------------------------------
// Exact texts of the error forms

struct ErrorCase {
    Args args;
    std::string stderr_text;
};

TEST(CliFront, ErrorFormsAreExact) {
    const std::vector<ErrorCase> cases = {
        {{"foo"},
         kRootHead + "vesk: error: argument command: invalid choice: 'foo' (choose from 'serve', "
                     "'pair', 'add', 'relay', 'status', 'devices', 'install-service', "
                     "'uninstall-service')\n"},
        {{"relay", "foo"},
         kRelayHead + "vesk relay: error: argument relay_command: invalid choice: 'foo' (choose "
                      "from 'configure', 'run', 'status', 'unregister')\n"},
        {{"serve", "--port", "abc"},
         kServeHead + "vesk serve: error: argument --port: invalid int value: 'abc'\n"},
        {{"devices", "--re", "x"},
         kDevicesHead + "vesk devices: error: ambiguous option: --re could match --revoke, "
                        "--rename\n"},
        {{"relay", "configure"},
         kConfigureHead + "vesk relay configure: error: the following arguments are required: "
                          "--url\n"},
        {{"status", "extra"}, kRootHead + "vesk: error: unrecognized arguments: extra\n"},
        {{"serve", "--h"},
         kServeHead + "vesk serve: error: ambiguous option: --h could match --help, --host\n"},
        {{"serve", "--bind"}, kServeHead + "vesk serve: error: argument --bind: expected one argument\n"},
        {{"serve", "--bind", "-x"},
         kServeHead + "vesk serve: error: argument --bind: expected one argument\n"},
        {{"serve", "--port", "-x"},
         kServeHead + "vesk serve: error: argument --port: expected one argument\n"},
        {{"pair", "--ascii=yes"},
         kPairHead + "vesk pair: error: argument --ascii: ignored explicit argument 'yes'\n"},
        {{"pair", "--ttl", "5", "--ttl", "6"},
         kPairHead + "vesk pair: error: argument --ttl: ambiguous option\n"},
        {{"relay", "run", "--log-file"},
         "usage: vesk relay run [-h]\n"
         "vesk relay run: error: argument --log-file: expected one argument\n"},
        {{"--bogus", "serve"}, kRootHead + "vesk: error: unrecognized arguments: --bogus\n"},
        {{"pair", "--lab=x", "--bogus"}, kRootHead + "vesk: error: unrecognized arguments: --bogus\n"},
        // Refused by vesk although argparse takes them: a value starting with "-" must be
        // attached with "=".
        {{"serve", "--bind", "-5"},
         kServeHead + "vesk serve: error: argument --bind: expected one argument\n"},
        {{"serve", "--bind", "-x y"},
         kServeHead + "vesk serve: error: argument --bind: expected one argument\n"},
        // The given option is named without its "=" part.
        {{"devices", "--re=x"},
         kDevicesHead + "vesk devices: error: ambiguous option: --re could match --revoke, "
                        "--rename\n"},
        // The explanation walks the words: --bind has no value before the ambiguous --h.
        {{"serve", "--bind", "--h"},
         kServeHead + "vesk serve: error: argument --bind: expected one argument\n"},
        {{"serve", "--bogus", "--bind"},
         kServeHead + "vesk serve: error: argument --bind: expected one argument\n"},
        // The walk does not know "--": argparse would call both words unrecognized.
        {{"serve", "--", "--port"},
         kServeHead + "vesk serve: error: argument --port: expected one argument\n"},
        {{"--=x"}, kRootHead + "vesk: error: ambiguous option: -- could match --help, --version\n"},
        // Integers follow vesk's rule, not Python's int(): ASCII digits, 63 bits.
        {{"serve", "--port", "99999999999999999999"},
         kServeHead + "vesk serve: error: argument --port: invalid int value: "
                      "'99999999999999999999'\n"},
        {{"serve", "--port", "-9223372036854775808"},
         kServeHead + "vesk serve: error: argument --port: invalid int value: "
                      "'-9223372036854775808'\n"},
        {{"serve", "--port", "\xd9\xa3"},
         kServeHead + "vesk serve: error: argument --port: invalid int value: '\xd9\xa3'\n"},
        {{"serve", "--port", "\x1c" "5"},
         kServeHead + "vesk serve: error: argument --port: invalid int value: '\\x1c5'\n"},
        // Values and words are shown in Python's repr.
        {{"foo\n'"},
         kRootHead + "vesk: error: argument command: invalid choice: \"foo\\n'\" (choose from "
                     "'serve', 'pair', 'add', 'relay', 'status', 'devices', 'install-service', "
                     "'uninstall-service')\n"},
        {{"stop"},
         kRootHead + "vesk: error: argument command: invalid choice: 'stop' (choose from "
                     "'serve', 'pair', 'add', 'relay', 'status', 'devices', 'install-service', "
                     "'uninstall-service')\n"},
        // A short option is named by its first letter, a long one without its value.
        {{"status", "-xyz"}, kRootHead + "vesk: error: unrecognized arguments: -x\n"},
        {{"status", "-\xc3\xa9x"}, kRootHead + "vesk: error: unrecognized arguments: -\xc3\xa9\n"},
        {{"status", "--bogus=1", "more"}, kRootHead + "vesk: error: unrecognized arguments: --bogus\n"},
        // Help given a value, in either form.
        {{"serve", "-h=1"}, kServeHead + "vesk serve: error: argument --help: ignored explicit argument '1'\n"},
        {{"serve", "--help=x"},
         kServeHead + "vesk serve: error: argument --help: ignored explicit argument 'x'\n"},
        {{"-h=1"}, kRootHead + "vesk: error: argument --help: ignored explicit argument '1'\n"},
        {{"serve", "--version"}, kRootHead + "vesk: error: unrecognized arguments: --version\n"},
        {{"ser"},
         kRootHead + "vesk: error: argument command: invalid choice: 'ser' (choose from 'serve', "
                     "'pair', 'add', 'relay', 'status', 'devices', 'install-service', "
                     "'uninstall-service')\n"},
        {{"add", "a", "b"}, kRootHead + "vesk: error: unrecognized arguments: b\n"},
        {{"pair", "--ascii", "--ascii"},
         kPairHead + "vesk pair: error: argument --ascii: ambiguous option\n"},
        {{"serve", "--port", "1", "--po", "2"},
         kServeHead + "vesk serve: error: argument --port: ambiguous option\n"},
        {{"pair", "--ttl", "1__0"},
         kPairHead + "vesk pair: error: argument --ttl: invalid int value: '1__0'\n"},
        {{"pair", "--ttl", "0x10"},
         kPairHead + "vesk pair: error: argument --ttl: invalid int value: '0x10'\n"},
        {{"devices", "--revoke", "-abc"},
         kDevicesHead + "vesk devices: error: argument --revoke: expected one argument\n"},
    };
    for (const auto& c : cases) {
        const CliOutput out = output_of(c.args);
        EXPECT_EQ(out.stderr_text, c.stderr_text) << shown(c.args);
        EXPECT_EQ(out.stdout_text, "") << shown(c.args);
        EXPECT_EQ(out.exit_code, 2) << shown(c.args);
    }
}

TEST(CliFront, PairTtlBelowOneIsRefused) {
    for (const char* ttl : {"0", "-5", "-0", "-9223372036854775807"}) {
        const CliOutput out = output_of({"pair", "--ttl", ttl});
        EXPECT_EQ(out.stderr_text, kPairHead + "vesk pair: error: argument --ttl: must be at least 1\n")
            << ttl;
        EXPECT_EQ(out.exit_code, 2);
    }
    auto ok = read_command_line({"pair", "--ttl=1"});
    ASSERT_TRUE(std::holds_alternative<CliCommand>(ok));
    EXPECT_EQ(std::get<CliCommand::Pair>(std::get<CliCommand>(ok).value).ttl, 1);
    // The check runs as the value is read, so it precedes a later unplaced argument.
    EXPECT_EQ(output_of({"pair", "--bogus", "--ttl", "0"}).stderr_text,
              kPairHead + "vesk pair: error: argument --ttl: must be at least 1\n");
}

// ---------------------------------------------------------------------------------------------
// Help, version and the pre-scan

struct HelpCase {
    Args args;
    std::string_view stdout_text;
    int exit_code;
};

TEST(CliFront, HelpAndVersionAnswers) {
    const std::string_view root = root_help_text();
    const std::string_view serve = cli_help_text("serve");
    const std::vector<HelpCase> cases = {
        {{"-h"}, root, 0},
        {{"--he"}, root, 0},
        {{"--help"}, root, 0},
        {{"--help=x"}, root, 0},
        {{"--hel=1", "serve"}, root, 0},
        {{"--v"}, kVersionText, 0},
        {{"--vers=1"}, kVersionText, 0},
        {{"--version"}, kVersionText, 0},
        {{"--version", "--help"}, kVersionText, 0},
        {{"--help", "--version"}, root, 0},
        {{"--", "--help"}, root, 0},
        {{"-", "--version"}, kVersionText, 0},
        {{"-5", "--he"}, root, 0},
        {{"--bogus", "-h", "serve"}, root, 0},
        {{}, root, 1},
        {{"serve", "-h"}, serve, 0},
        {{"serve", "--he"}, serve, 0},
        {{"serve", "--help"}, serve, 0},
        {{"serve", "-hh"}, serve, 0},
        {{"serve", "--bogus", "-h"}, serve, 0},
        {{"serve", "-h", "--port", "abc"}, serve, 0},
        {{"relay", "-h", "run"}, cli_help_text("relay", "run"), 0},
        {{"relay", "--help"}, cli_help_text("relay"), 0},
        {{"relay", "configure", "-h"}, cli_help_text("relay", "configure"), 0},
        {{"stop-snapshot", "--help"}, cli_help_text("stop-snapshot"), 0},
        {{"-hh"}, root, 0},
    };
    for (const auto& c : cases) {
        const CliOutput out = output_of(c.args);
        EXPECT_EQ(out.stdout_text, c.stdout_text) << shown(c.args);
        EXPECT_EQ(out.stderr_text, "") << shown(c.args);
        EXPECT_EQ(out.exit_code, c.exit_code) << shown(c.args);
    }
}

TEST(CliFront, PrescanLeavesOtherArgumentsToTheParser) {
    for (const Args& args : std::vector<Args>{{"--versions"},
                                              {"--help-me"},
                                              {"-h=1"},
                                              {"--"},
                                              {"--hx"},
                                              {"", "--help"},
                                              {"serve", "--help"},
                                              {"--helpx"},
                                              {"--verbose"}}) {
        EXPECT_FALSE(prescan_help_version(args)) << shown(args);
    }
    EXPECT_EQ(output_of({"--versions"}).stderr_text,
              kRootHead + "vesk: error: unrecognized arguments: --versions\n");
    EXPECT_EQ(output_of({"", "--help"}).stderr_text,
              kRootHead + "vesk: error: argument command: invalid choice: '' (choose from "
                          "'serve', 'pair', 'add', 'relay', 'status', 'devices', "
                          "'install-service', 'uninstall-service')\n");
    EXPECT_EQ(output_of({"--ve"}).stdout_text, kVersionText);
}

// ---------------------------------------------------------------------------------------------
// The renderer on its own: reports the tree never produces

TEST(CliFront, RendererWordsEveryKind) {
    CliParseError e;
    e.kind = CliErrorKind::OtherError;
    e.message = "error: error: something odd\r\nsecond line";
    EXPECT_EQ(render_cli_error(e, {"pair"}).stderr_text,
              kPairHead + "vesk pair: error: something odd\n");

    e = {};
    e.kind = CliErrorKind::BadChoice;
    e.option = "--mode";
    e.value = "x";
    EXPECT_EQ(render_cli_error(e, {"serve"}).stderr_text,
              kServeHead + "vesk serve: error: argument --mode: invalid value: 'x'\n");
    e.value = "";
    EXPECT_EQ(render_cli_error(e, {"serve"}).stderr_text,
              kServeHead + "vesk serve: error: argument --mode: expected one argument\n");

    e = {};
    e.kind = CliErrorKind::MissingRequired;
    e.items = {"--url <URL>", "--token TOKEN"};
    EXPECT_EQ(render_cli_error(e, {"relay", "configure"}).stderr_text,
              kConfigureHead +
                  "vesk relay configure: error: the following arguments are required: --url, "
                  "--token\n");

    // The command concerned comes from the words alone.
    e = {};
    e.kind = CliErrorKind::MissingValue;
    e.option = "--x";
    EXPECT_EQ(render_cli_error(e, {"--a", "relay", "-b", "run"}).stderr_text,
              "usage: vesk relay run [-h]\nvesk relay run: error: argument --x: expected one argument\n");
    EXPECT_EQ(render_cli_error(e, {"relay", "", "run"}).stderr_text,
              kRelayHead + "vesk relay: error: argument --x: expected one argument\n");
    EXPECT_EQ(render_cli_error(e, {"", "serve"}).stderr_text,
              kRootHead + "vesk: error: argument --x: expected one argument\n");
    EXPECT_EQ(render_cli_error(e, {"nothing", "serve"}).stderr_text,
              kRootHead + "vesk: error: argument --x: expected one argument\n");

    e = {};
    e.kind = CliErrorKind::UnplacedArgument;  // no item: an empty argument
    EXPECT_EQ(render_cli_error(e, {}).stderr_text, kRootHead + "vesk: error: unrecognized arguments: \n");

    // An integer option takes a negative number as its value in the walk too.
    e.value = "--bogus";
    EXPECT_EQ(render_cli_error(e, {"serve", "--port", "-5", "--bogus"}).stderr_text,
              kRootHead + "vesk: error: unrecognized arguments: --bogus\n");
    EXPECT_EQ(render_cli_error(e, {"serve", "--bind", "-5", "--bogus"}).stderr_text,
              kServeHead + "vesk serve: error: argument --bind: expected one argument\n");
}

// ---------------------------------------------------------------------------------------------
// Python's argparse as the reference

std::string run_oracle(const std::string& input) {
    return support::run_python_file(fs::path(VESK_FAKES_DIR) / "argparse_oracle.py", input);
}

// Command lines on which vesk and argparse (with vesk's deliberate differences built into the
// reference script) must print the same bytes and yield the same values.
const std::vector<Args> kOracleCases = {
    // root
    {"foo"}, {"ser"}, {"stop"}, {""}, {"-5"}, {"--bogus"}, {"--bogus", "serve"}, {"-x"},
    {"--", "serve"}, {"--"}, {"-h=1"}, {"--versions"}, {"--help-me"}, {"-hx"}, {"SERVE"},
    {"--bogus", "serve", "--port", "abc"}, {"--bogus", "serve", "extra"},
    // serve
    {"serve"}, {"serve", "--po", "9000"}, {"serve", "--port=9000"}, {"serve", "--po=9000"},
    {"serve", "--port", "-1"}, {"serve", "--port", "-5"}, {"serve", "--port", "70000"},
    {"serve", "--port", " 42 "}, {"serve", "--port", "+7"}, {"serve", "--port", "1_000"},
    {"serve", "--port", "1__0"}, {"serve", "--port", "_1"}, {"serve", "--port", "1_"},
    {"serve", "--port", "0x10"}, {"serve", "--port", "1e3"}, {"serve", "--port", "4.0"},
    {"serve", "--port", "-0"}, {"serve", "--port", "abc"}, {"serve", "--port", ""},
    {"serve", "--port="}, {"serve", "--port", "-x"}, {"serve", "--port", "-1.5"},
    {"serve", "--port", "-.5"}, {"serve", "--port", "-1e3"}, {"serve", "--port", "+"},
    {"serve", "--port", "-"}, {"serve", "--port", "9223372036854775807"},
    {"serve", "--port", "\xe2\x80\x83" "5\xe2\x80\x83"}, {"serve", "--port", "\xc3\xa9"},
    {"serve", "--h"}, {"serve", "-h"}, {"serve", "--he"}, {"serve", "--help=x"}, {"serve", "-hx"},
    {"serve", "-h=1"}, {"serve", "-hh"}, {"serve", "-h="}, {"serve", "-hhx"}, {"serve", "--help="},
    {"serve", "--bind"}, {"serve", "--bind", "-x"}, {"serve", "--bind", "-"},
    {"serve", "--bind=-x"}, {"serve", "--bind", ""}, {"serve", "--bind="},
    {"serve", "--bind", "0.0.0.0", "--insecure"}, {"serve", "--insecure=1"},
    {"serve", "--insecure="}, {"serve", "--in"}, {"serve", "--i"}, {"serve", "--c", "x"},
    {"serve", "--k", "y"}, {"serve", "--l", "f.log"}, {"serve", "--log-file", "x.log"},
    {"serve", "--log-file"}, {"serve", "--log-file="}, {"serve", "--version"},
    {"serve", "--bogus", "--port", "abc"}, {"serve", "--bogus", "--bind"},
    {"serve", "--port", "1", "--po", "2"}, {"serve", "--insecure", "--insecure"},
    {"serve", "-x"}, {"serve", "-xyz"}, {"serve", "extra"}, {"serve", "--", "x"},
    {"serve", "-5"}, {"serve", "--bogus", "-h"}, {"serve", "--port", "abc", "-h"},
    {"serve", "-h", "--port", "abc"}, {"serve", "--host", "pair"}, {"serve", "--bind", "a b"},
    {"serve", "--host", "auto", "--cert", "c.pem", "--key", "k.pem"},
    {"serve", "--port", "1", "--", "2"}, {"serve", "--bogus=1"},
    {"serve", "---x"}, {"serve", "--bind", "--", "x"}, {"serve", "--bind", "--port"},
    {"serve", "--port", "--bind"}, {"serve", "--h", "--bind"},
    // pair
    {"pair"}, {"pair", "--ttl", "1_000"}, {"pair", "--ttl", "0"}, {"pair", "--ttl", "-5"},
    {"pair", "--ttl", "1"}, {"pair", "--ascii=yes"}, {"pair", "--ttl", "5", "--ttl", "6"},
    {"pair", "--ascii", "--ascii"}, {"pair", "--lab=x", "--bogus"}, {"pair", "--la", "x"},
    {"pair", "--a"}, {"pair", "--d"}, {"pair", "--i"}, {"pair", "--u", "https://h:1"},
    {"pair", "--p", "0"}, {"pair", "--t", "5"}, {"pair", "--ttl", "0", "--bogus"},
    {"pair", "--bogus", "--ttl", "0"}, {"pair", "--ttl", "x", "--ttl", "0"},
    {"pair", "--port", "-1", "--url", "u", "--label", "l", "--ascii", "--insecure", "--direct"},
    {"pair", "--ttl"}, {"pair", "--ttl", "--ascii"},
    // add
    {"add"}, {"add", "Murl's iPhone"}, {"add", "--", "-x"}, {"add", "a", "b"}, {"add", "-x"},
    {"add", "-5"}, {"add", "--"}, {"add", "--", "--"}, {"add", "x", "--"}, {"add", "--ascii", "x"},
    {"add", "x", "--ascii"}, {"add", "--no-service", "--skip-hosted", "p"}, {"add", "--s"},
    {"add", "--n"}, {"add", "--a"}, {"add", "--no"}, {"add", "x", "y", "--ascii"},
    {"add", "", "x"}, {"add", "--ascii=1"}, {"add", "x", "--", "y"}, {"add", "--", "x", "y"},
    {"add", "-", "x"}, {"add", "--ascii", "--", "--ascii"}, {"add", "a b"}, {"add", "-x y"},
    {"add", "na\xc3\xafve"}, {"add", "x", "-h"}, {"add", "serve"},
    // relay
    {"relay"}, {"relay", "status"}, {"relay", "foo"}, {"relay", "run"},
    {"relay", "run", "--log-file"}, {"relay", "run", "--log-file", "x"},
    {"relay", "run", "--l=x"}, {"relay", "configure"}, {"relay", "configure", "--hosted"},
    {"relay", "configure", "--url", "U", "--hosted"},
    {"relay", "configure", "--url", "wss://r/ws", "--token", "t", "--region", "eu"},
    {"relay", "configure", "--h"}, {"relay", "configure", "--ho"},
    {"relay", "configure", "--url"}, {"relay", "configure", "--u", "x"},
    {"relay", "configure", "--bogus"}, {"relay", "configure", "--url="},
    {"relay", "configure", "--token", "t"}, {"relay", "configure", "--hosted", "--hosted"},
    {"relay", "unregister"}, {"relay", "unregister", "x"}, {"relay", "-h"}, {"relay", "--help"},
    {"relay", "run", "-h"}, {"relay", "status", "--bogus"}, {"relay", ""}, {"relay", "--bogus"},
    {"relay", "Run"}, {"relay", "--", "x"}, {"relay", "--"}, {"relay", "-5"},
    // status, devices, the services, stop-snapshot
    {"status"}, {"status", "extra"}, {"status", "a", "b"}, {"status", "--"}, {"status", "--bogus"},
    {"status", "-h"}, {"status", "--he"}, {"status", "--h"},
    {"devices"}, {"devices", "--re", "x"}, {"devices", "--revoke=-abc"},
    {"devices", "--revoke", "-abc"}, {"devices", "--rev", "x"},
    {"devices", "--ren", "x", "--n", "y"}, {"devices", "--revoke", "all"}, {"devices", "--name"},
    {"devices", "--rename", "id", "--name", "Phone", "--revoke", "r"}, {"devices", "--r", "x"},
    {"install-service"}, {"install-service", "--port", "-1"}, {"install-service", "--relay"},
    {"install-service", "--r"}, {"install-service", "--b", "x"}, {"install-service", "--p", "x"},
    {"install-service", "--port", "8000", "--bind", "0.0.0.0"},
    {"uninstall-service", "--relay", "--all"}, {"uninstall-service", "--a"},
    {"uninstall-service", "--r"}, {"uninstall-service", "--all", "--all"},
    {"stop-snapshot"}, {"stop-snapshot", "--agent", "codex"}, {"stop-snapshot", "--a", "x"},
    {"stop-snapshot", "-h"}, {"stop-snapshot", "--agent"}, {"stop-snapshot", "x"},
};

std::string py_key(std::string name) {
    for (auto& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

TEST(CliFront, MatchesPythonArgparse) {
    if (std::system("python3 -c 'import argparse' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    nlohmann::json input = nlohmann::json::array();
    for (const auto& args : kOracleCases) input.push_back(args);
    const auto answers = nlohmann::json::parse(run_oracle(input.dump()));
    ASSERT_EQ(answers.size(), kOracleCases.size());

    const CliCommandSpec tree = build_cli();
    for (std::size_t i = 0; i < kOracleCases.size(); ++i) {
        const Args& args = kOracleCases[i];
        const auto& want = answers[i];
        const CliOutput out = output_of(args);
        EXPECT_EQ(out.stdout_text, want["stdout"].get<std::string>()) << shown(args);
        EXPECT_EQ(out.stderr_text, want["stderr"].get<std::string>()) << shown(args);
        EXPECT_EQ(out.exit_code, want["exit"].get<int>()) << shown(args);
        if (want["values"].is_null()) continue;

        auto parsed = parse_cli(tree, args);
        ASSERT_TRUE(std::holds_alternative<CliMatches>(parsed)) << shown(args);
        const auto& matches = std::get<CliMatches>(parsed);
        const auto& values = want["values"];
        std::vector<std::string> path;
        if (!values["command"].is_null()) path.push_back(values["command"]);
        if (values.contains("relay_command") && !values["relay_command"].is_null())
            path.push_back(values["relay_command"]);
        EXPECT_EQ(matches.path, path) << shown(args);
        std::size_t compared = 0;
        for (const auto& [name, value] : matches.values) {
            const std::string key = py_key(name);
            ASSERT_TRUE(values.contains(key)) << shown(args) << " " << key;
            const auto& v = values[key];
            if (v.is_boolean()) {
                EXPECT_EQ(std::get<bool>(value), v.get<bool>()) << shown(args) << " " << key;
            } else if (v.is_number_integer()) {
                EXPECT_EQ(std::get<std::int64_t>(value), v.get<std::int64_t>())
                    << shown(args) << " " << key;
            } else {
                EXPECT_EQ(std::get<std::string>(value), v.is_null() ? "" : v.get<std::string>())
                    << shown(args) << " " << key;
            }
            ++compared;
        }
        EXPECT_EQ(compared + 1 + (values.contains("relay_command") ? 1 : 0), values.size())
            << shown(args);
    }
}

// ---------------------------------------------------------------------------------------------
// Entry helpers

TEST(CliFront, ArgumentsAreMadeValidUtf8) {
    const char* argv[] = {"/usr/local/bin/other-name", "add", "ab\xff" "c", "\xe2\x82", "ok\xc3\xa9",
                          nullptr};
    const auto args = cli_arguments(5, argv);
    EXPECT_EQ(args, (Args{"add", "ab\xef\xbf\xbd" "c", "\xef\xbf\xbd", "ok\xc3\xa9"}));
    EXPECT_TRUE(cli_arguments(1, argv).empty());
    // Whatever the executable is called, the messages say "vesk".
    const char* renamed[] = {"./x", "foo"};
    EXPECT_EQ(output_of(cli_arguments(2, renamed)).stderr_text.substr(0, 11), "usage: vesk");
}

TEST(CliFront, EntryLines) {
    Error e("Permission denied (os error 13)");
    e.context("cannot save state");
    EXPECT_EQ(cli_error_line(e), "vesk: cannot save state: Permission denied (os error 13)\n");
    EXPECT_EQ(log_file_error_line("logs/x.log", Error("No such file or directory (os error 2)")),
              "vesk: cannot open the log file logs/x.log: No such file or directory (os error 2)\n");
    EXPECT_EQ(start_error_line("no threads"), "vesk: cannot start: no threads\n");
}

}  // namespace
}  // namespace vesk
