// The built vesk program run as a user runs it: the early answers and parse errors, the arms
// not in this build, the log file, `pair` against a gateway's recorded settings (with a real
// self-signed certificate) and in relay mode, `status`, `devices`, and errors in the common
// "vesk: " form. QR codes are read back from the printed text and decoded by zbarimg.
// Every run gets a fresh home and configuration folder and a preset pairing host.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "cli/front.h"
#include "cli/help.h"
#include "cli/qr.h"
#include "net/crypto.h"
#include "pairing/pairutil.h"
#include "state/cmdsettings.h"
#include "state/state.h"
#include "state/tokens.h"
#include "support/certs.h"
#include "support/child_run.h"
#include "support/qr_image.h"
#include "support/state_files.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRunLimit = 60s;

using support::Grid;
using support::parse_rendering;
using support::qr_lines;
using support::read_file;
using support::split_lines;
using support::write_pbm;

using Outcome = support::RunOutcome;

// Runs `program` with `args` and exactly the environment `env`, standard input empty.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const fs::path& scratch) {
    return support::run_to_end(program, args, env, scratch, "run", kRunLimit);
}

// ---- The fixture ------------------------------------------------------------------------

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "scratch");
        fs::copy_file(fs::path(VESK_FAKES_DIR) / "schtasks", root_ / "bin" / "schtasks");
        env_ = {
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "cfg").string()},
            {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
            {"VESK_TAVRO_PATH", fs::path(VESK_FAKES_DIR) / "tavro"},
        };
        // The in-process helpers below see the same folders as the program.
        for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("VESK_HOSTED_RELAY_URL");
        settings({{"public_host", "host.example"}});
    }

    fs::path config() const { return support::config_dir(root_); }
    Outcome vesk(const std::vector<std::string>& args) {
        return run_program(VESK_BINARY, args, env_, root_ / "scratch");
    }
    void settings(const std::vector<std::pair<std::string, Json>>& values) {
        support::store_settings(values);
    }
    Json state() { return support::state_document(); }
    // What zbarimg reads from the QR block of a pair output; "" when it reads nothing.
    std::string decode_qr(const std::string& output) {
        auto grid = parse_rendering(qr_lines(output));
        EXPECT_TRUE(grid.has_value()) << "the QR block does not parse";
        if (!grid) return "";
        const fs::path image = root_ / "scratch" / "qr.pbm";
        write_pbm(*grid, image);
        Outcome read = run_program("/usr/bin/zbarimg", {"--raw", "-q", "-Sbinary", image.string()},
                                   {{"PATH", "/usr/bin:/bin"}}, root_ / "scratch");
        EXPECT_EQ(read.status, 0) << "zbarimg: " << read.err;
        return read.out;
    }

    support::TempDir temp_{"vesk-cli"};
    fs::path root_ = temp_.path();
    std::map<std::string, std::string> env_;
};

TEST_F(Cli, EarlyAnswers) {
    Outcome bare = vesk({});
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.out.size(), 896u);
    EXPECT_EQ(bare.out, root_help_text());
    EXPECT_EQ(bare.err, "");

    for (const char* version : {"--version", "--vers", "--v", "--vers=1"}) {
        Outcome r = vesk({version});
        EXPECT_EQ(r.status, 0) << version;
        EXPECT_EQ(r.out, "vesk 1.9.0\n") << version;
        EXPECT_EQ(r.err, "");
    }
    for (const char* help : {"-h", "--he", "--help=x"}) {
        Outcome r = vesk({help});
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_EQ(r.out, root_help_text()) << help;
    }
    Outcome first_wins = vesk({"--version", "--help"});
    EXPECT_EQ(first_wins.out, "vesk 1.9.0\n");
}

TEST_F(Cli, ParseErrorsAndSubcommandHelpAreThoseOfTheParser) {
    Outcome bogus = vesk({"bogus"});
    EXPECT_EQ(bogus.status, 2);
    EXPECT_EQ(bogus.out, "");
    EXPECT_TRUE(bogus.err.starts_with("usage: vesk [-h] [--version]\n")) << bogus.err;
    EXPECT_TRUE(bogus.err.ends_with("vesk: error: argument command: invalid choice: 'bogus' (choose from "
                                    "'serve', 'pair', 'add', 'relay', 'status', 'devices', "
                                    "'install-service', 'uninstall-service')\n"))
        << bogus.err;

    const std::vector<std::vector<std::string>> lines = {
        {"pair", "--ttl", "0"}, {"pair", "--ttl", "x"}, {"devices", "--revoke"},
        {"serve", "-h"},        {"--versions"},         {"-h=1"},
        {"relay", "configure"}, {"pair", "--help"},     {"status", "extra"},
    };
    for (const auto& args : lines) {
        SCOPED_TRACE(args[0] + " ...");
        auto expected = read_command_line(args);
        ASSERT_TRUE(std::holds_alternative<CliOutput>(expected));
        const CliOutput& answer = std::get<CliOutput>(expected);
        Outcome r = vesk(args);
        EXPECT_EQ(r.status, answer.exit_code);
        EXPECT_EQ(r.out, answer.stdout_text);
        EXPECT_EQ(r.err, answer.stderr_text);
    }
}

TEST_F(Cli, ProgramOfAnotherNameStillCallsItselfVesk) {
    const fs::path other = root_ / "bin" / "gateway-tool";
    fs::create_symlink(VESK_BINARY, other);
    Outcome r = run_program(other.string(), {"pair", "--ttl", "0"}, env_, root_ / "scratch");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("usage: vesk pair")) << r.err;
}

TEST_F(Cli, StopSnapshotIsSilentAndSucceeds) {
    // Run as a hook with nothing on standard input: nothing to record, nothing printed.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"stop-snapshot"}, std::vector<std::string>{"stop-snapshot", "--agent", "codex"}}) {
        Outcome r = vesk(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Cli, LogFileTakesEveryLineAndKeepsWhatItHeld) {
    // A serve that refuses its options at once still writes its reason into the log file.
    const std::string refusal =
        "--cert and --key go together, and --key is missing: add --key <private key file> (the "
        "same file again if it holds the key too), or leave out --cert to let vesk pick a "
        "certificate (Tailscale's, or a self-signed one)\n";
    const fs::path log = root_ / "gateway.log";
    std::ofstream(log) << "earlier line\n";
    Outcome r = vesk({"serve", "--cert", "c.pem", "--log-file", log.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(log), "earlier line\n" + refusal);

    r = vesk({"relay", "run", "--log-file=" + log.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(log), "earlier line\n" + refusal + "no relay configured yet.\n"
                              "Use the hosted relay: vesk relay configure --hosted\n"
                              "or set up a free relay in your own Cloudflare account:\n"
                              "  https://vesk.example/guides/cloudflare-relay\n"
                              "or choose another way to connect (Tailscale or WireGuard, then `vesk pair`):\n"
                              "  https://vesk.example/guides\n");

    const std::string missing = (root_ / "no-such-folder" / "x.log").string();
    r = vesk({"serve", "--cert", "c.pem", "--log-file", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vesk: cannot open the log file " + missing +
                         ": No such file or directory (os error 2)\n");
    EXPECT_FALSE(fs::exists(root_ / "no-such-folder"));

    r = vesk({"serve", "--cert", "c.pem", "--log-file", ""});
    EXPECT_EQ(r.err, refusal);
}

TEST_F(Cli, PairAgainstARecordedGateway) {
    const fs::path cert = config() / "cert.pem";
    ASSERT_TRUE(support::make_self_signed_cert(cert, config() / "key.pem", "vesk-e2e"));
    settings({{"public_url", "https://host.example:8443"}, {"port", 8443}, {"cert_file", cert.string()}});

    Outcome r = vesk({"pair", "--label", "phone one"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    std::string pin;
    for (char c : certificate_fingerprint(cert)) {
        if (c != ':') pin.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    const std::vector<std::string> lines = split_lines(r.out);
    const auto scan = std::find(lines.begin(), lines.end(), "  Scan with your phone camera, or open:");
    ASSERT_NE(scan, lines.end());
    const std::string link = scan[1].substr(2);
    const std::string prefix = "https://host.example:8443/p?f=" + pin + "#";
    ASSERT_TRUE(link.starts_with(prefix)) << link;
    const std::string code = link.substr(prefix.size());
    ASSERT_EQ(code.size(), 32u);
    const std::string shown = scan[4].substr(6);
    ASSERT_EQ(shown.size(), 9u);
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u}) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(shown[i])));
    EXPECT_EQ(shown[4], ' ');

    EXPECT_EQ(r.out, "\n" + *encode_qr(link, false) +
                         "\n\n"
                         "  Scan with your phone camera, or open:\n"
                         "  " + link + "\n\n"
                         "  Pairing code (type this inside an installed home-screen app):\n"
                         "      " + shown + "\n\n"
                         "  Valid for 5 minutes, single use \u2014 the QR and the code are the same pairing.\n"
                         "  TLS: self-signed, pinned by fingerprint in the QR.\n"
                         "       The app connects with no warning; a browser asks once.\n\n"
                         "  Treat this QR and code like a password: whoever uses it first gets access.\n\n");
    EXPECT_EQ(decode_qr(r.out), link);

    const Json pairings = state()["pairings"];
    ASSERT_EQ(pairings.size(), 1u);
    EXPECT_EQ(pairings[0]["hash"], sha256_hex(code));
    EXPECT_EQ(pairings[0]["short_hash"], sha256_hex(shown.substr(0, 4) + shown.substr(5)));
    EXPECT_EQ(pairings[0]["label"], "phone one");

    // The pending code shows in the report.
    Outcome status = vesk({"status"});
    EXPECT_NE(status.out.find("  devices:       0 paired, 1 pairing codes pending\n"), std::string::npos);
}

TEST_F(Cli, RelayPairPrintsAQrCodeOfTheRelayPairingText) {
    settings({{"relay_url", "wss://relay.example"}, {"relay_token", "rc.h0st.t0ken"}});
    for (bool ascii : {false, true}) {
        SCOPED_TRACE(ascii ? "--ascii" : "half blocks");
        std::vector<std::string> args{"pair", "--label", ascii ? "tablet" : "phone"};
        if (ascii) args.push_back("--ascii");
        Outcome r = vesk(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = decode_qr(r.out);
        const std::string prefix = "vesk://r?u=relay.example&t=rc.h0st.t0ken&s=";
        ASSERT_TRUE(text.starts_with(prefix)) << text;
        const std::string s = text.substr(prefix.size());
        ASSERT_EQ(s.size(), 43u);
        auto secret = base64url_decode(s);
        ASSERT_TRUE(secret.ok());
        EXPECT_EQ(read_file(config() / "pair-fallback.txt"), text + "\n");

        const Json device = state()["devices"].back();
        EXPECT_EQ(device["name"], ascii ? "tablet" : "phone");
        EXPECT_EQ(base64_decode(device["root_secret"].get<std::string>()).value(), *secret);
        const std::string id = device["id"].get<std::string>();
        EXPECT_NE(r.out.find("  device " + id + "   pair id " + pair_id(*channel_root_key(*secret)) + "\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("    vesk devices --revoke " + id + "\n"), std::string::npos);
    }
    Outcome listing = vesk({"devices"});
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(split_lines(listing.out).size(), 4u);  // header, two devices, and the final line end
}

TEST_F(Cli, PairWithoutAGatewayWaitsForNothingAndExplains) {
    Outcome r = vesk({"pair"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("no gateway has started on this host yet")) << r.err;
    EXPECT_TRUE(state()["pairings"].empty());
}

TEST_F(Cli, CommandErrorsInTheCommonForm) {
    Outcome r = vesk({"pair", "--insecure", "--ttl", "9223372036854775807"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vesk: pairing lifetime of 9223372036854775807 seconds is out of range\n");

    settings({{"public_host", "phish.example/x?"}});
    r = vesk({"pair", "--insecure"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vesk: the public_host setting 'phish.example/x?' is not a host name or IP address\n");
    EXPECT_TRUE(state()["pairings"].empty());

    settings({{"public_host", "host.example"}, {"relay_url", "wss://r.example"}, {"relay_token", "a&b"}});
    r = vesk({"pair"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vesk: the relay credential cannot go into a pairing link: it holds '&'\n");
    EXPECT_TRUE(state()["devices"].empty());

    // A state file that cannot be read: the store's message with its causes.
    std::ofstream(config() / "state.json", std::ios::trunc) << "{\"devices\": [}";
    auto expected = open_state();
    ASSERT_FALSE(expected.ok());
    for (const char* command : {"status", "pair", "devices"}) {
        r = vesk({command});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err, "vesk: " + expected.error().text() + "\n") << command;
    }
}

TEST_F(Cli, StatusReports) {
    Outcome fresh = vesk({"status"});
    EXPECT_EQ(fresh.status, 0);
    EXPECT_EQ(fresh.err, "");
    EXPECT_EQ(fresh.out, "vesk 1.9.0\n"
                         "  config:        " + config().string() + "\n"
                         "  public url:    (not served yet)\n"
                         "  detected host: host.example (config)\n"
                         "  tavro:         " + std::string(VESK_FAKES_DIR) + "/tavro\n"
                         "  relay:         (not configured)\n"
                         "  crypto:        cryptography backend\n"
                         "  devices:       0 paired, 0 pairing codes pending\n"
                         "  tavro sessions running: none\n");

    env_["VESK_FAKE_TAVRO_SESSIONS"] =
        R"({"sessions": [{"name": "work", "running": true}, {"name": "play", "running": true}]})";
    settings({{"public_url", "https://host.example:8443"}, {"relay_url", "wss://relay.vesk.example"},
              {"relay_token", "rc.x.y"}});
    Outcome configured = vesk({"status"});
    EXPECT_EQ(configured.status, 0);
    EXPECT_NE(configured.out.find("  public url:    https://host.example:8443\n"), std::string::npos);
    EXPECT_NE(configured.out.find("  relay:         wss://relay.vesk.example\n"
                                  "                 the hosted relay; plan and usage: vesk relay status\n"),
              std::string::npos);
    EXPECT_TRUE(configured.out.ends_with("  tavro sessions running: work, play\n")) << configured.out;

    Outcome devices = vesk({"devices"});
    EXPECT_EQ(devices.status, 0);
    EXPECT_EQ(devices.out, "no paired devices\n");
}

}  // namespace
}  // namespace vesk
