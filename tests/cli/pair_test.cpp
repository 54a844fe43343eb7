// The pair command, run in the test's own thread on a virtual clock: the direct link with and
// without a certificate pin, the base-URL choices, the waits and refusals when no gateway is
// ready, relay mode with its fallback file, and the refusals that must leave nothing stored.
// Certificates come from the openssl tool; the pairing host is always preset.
#include "cli/pair.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "cli/qr.h"
#include "net/crypto.h"
#include "pairing/pairutil.h"
#include "state/cmdsettings.h"
#include "state/state.h"
#include "state/tokens.h"
#include "support/certs.h"
#include "support/state_files.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using support::read_file;

// The text between `before` and the next line feed; "" when `before` is missing.
std::string line_after(const std::string& text, const std::string& before) {
    const auto at = text.find(before);
    if (at == std::string::npos) return "";
    const auto start = at + before.size();
    return text.substr(start, text.find('\n', start) - start);
}

CliCommand::Pair pair_args() {
    CliCommand::Pair args;
    args.ttl = 300;
    return args;
}

class PairCommand : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        support::use_private_home(root_);
        ::unsetenv("VESK_FAKE_SCHTASKS_TASKS");
        support::put_bin_first_on_path(root_);
        fs::copy_file(fs::path(VESK_FAKES_DIR) / "schtasks", root_ / "bin" / "schtasks");
        settings({{"public_host", "host.example"}});
    }

    fs::path config() const { return support::config_dir(root_); }

    void settings(const std::vector<std::pair<std::string, Json>>& values) {
        support::store_settings(values);
    }
    Json state() { return support::state_document(); }
    fs::path self_signed(const std::string& name) {
        const fs::path cert = root_ / (name + ".pem");
        EXPECT_TRUE(support::make_self_signed_cert(cert, root_ / (name + "-key.pem"), "vesk-test"));
        return cert;
    }
    fs::path ca_signed() { return support::make_ca_signed_cert(root_, "vesk-ca"); }

    struct Run {
        std::optional<Result<int>> status;
        std::string out;
        std::string err;
        int sleeps = 0;  // waits of the virtual clock that ran out
    };
    // Runs the command to its end in this thread; each time it sleeps, the virtual clock moves
    // on to its deadline after `between(sleeps so far)`.
    Run run(CliCommand::Pair args, const std::function<void(int)>& between = {}) {
        asio::io_context ctx;
        VirtualClock clock;
        BufferConsole console;
        Run r;
        asio::co_spawn(
            ctx,
            [&]() -> awaitable<void> { r.status.emplace(co_await pair_command(args, console, clock)); },
            asio::detached);
        ctx.poll();
        while (!r.status && clock.sleepers() > 0) {
            if (between) between(r.sleeps);
            clock.advance_to_next_deadline();
            ++r.sleeps;
            ctx.restart();
            ctx.poll();
        }
        EXPECT_TRUE(r.status.has_value()) << "the command neither ended nor slept";
        r.out = console.out_text;
        r.err = console.err_text;
        return r;
    }

    // The whole direct-mode output for a link and short code, as the command must print it.
    static std::string direct_output(const std::string& link, const std::string& short_code,
                                     std::int64_t minutes, const std::string& tls_lines, bool ascii) {
        auto qr = encode_qr(link, ascii);
        EXPECT_TRUE(qr.ok());
        return "\n" + *qr + "\n\n  Scan with your phone camera, or open:\n  " + link +
               "\n\n  Pairing code (type this inside an installed home-screen app):\n      " +
               short_code.substr(0, 4) + " " + short_code.substr(4) + "\n\n  Valid for " +
               std::to_string(minutes) +
               " minutes, single use \u2014 the QR and the code are the same pairing.\n" + tls_lines +
               "\n  Treat this QR and code like a password: whoever uses it first gets access.\n\n";
    }

    support::TempDir temp_{"vesk-pair"};
    fs::path root_ = temp_.path();
};

constexpr const char* kPinnedLines =
    "  TLS: self-signed, pinned by fingerprint in the QR.\n"
    "       The app connects with no warning; a browser asks once.\n";
constexpr const char* kCaLines =
    "  TLS: CA-signed certificate, validated by the system trust store,\n"
    "       so renewals keep working. No fingerprint is pinned.\n";

TEST_F(PairCommand, SelfSignedGatewayGivesAPinnedLinkAndStoresOnlyHashes) {
    const fs::path cert = self_signed("gateway");
    settings({{"public_url", "https://host.example:8443//"}, {"port", 8443}, {"cert_file", cert.string()}});
    CliCommand::Pair args = pair_args();
    args.label = "kitchen";
    const std::int64_t before = unix_now();
    Run r = run(args);
    ASSERT_TRUE(r.status->ok()) << r.status->error().text();
    EXPECT_EQ(**r.status, 0);
    EXPECT_EQ(r.err, "");

    std::string pin;
    for (char c : certificate_fingerprint(cert)) {
        if (c != ':') pin.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    ASSERT_EQ(pin.size(), 64u);
    const std::string link = line_after(r.out, "  Scan with your phone camera, or open:\n  ");
    const std::string prefix = "https://host.example:8443/p?f=" + pin + "#";
    ASSERT_TRUE(link.starts_with(prefix)) << link;
    const std::string code = link.substr(prefix.size());
    EXPECT_EQ(code.size(), 32u);
    const std::string shown = line_after(r.out, "Pairing code (type this inside an installed home-screen app):\n      ");
    ASSERT_EQ(shown.size(), 9u);
    const std::string short_code = shown.substr(0, 4) + shown.substr(5);
    EXPECT_EQ(r.out, direct_output(link, short_code, 5, kPinnedLines, false));

    const Json pairings = state()["pairings"];
    ASSERT_EQ(pairings.size(), 1u);
    const Json& stored = pairings[0];
    EXPECT_EQ(stored["hash"], sha256_hex(code));
    EXPECT_EQ(stored["short_hash"], sha256_hex(short_code));
    EXPECT_EQ(stored["label"], "kitchen");
    EXPECT_GE(stored["expires"].get<std::int64_t>(), before + 300);
    EXPECT_LE(stored["expires"].get<std::int64_t>(), unix_now() + 300);
    EXPECT_EQ(read_file(config() / "state.json").find(code), std::string::npos);
}

TEST_F(PairCommand, CaSignedGatewayGivesNoPin) {
    settings({{"public_url", "https://host.example:8443"}, {"cert_file", ca_signed().string()}});
    CliCommand::Pair args = pair_args();
    args.ascii = true;
    args.ttl = 3600;
    Run r = run(args);
    ASSERT_TRUE(r.status->ok()) << r.status->error().text();
    const std::string link = line_after(r.out, "or open:\n  ");
    ASSERT_TRUE(link.starts_with("https://host.example:8443/p#")) << link;
    const std::string shown = line_after(r.out, "home-screen app):\n      ");
    EXPECT_EQ(r.out, direct_output(link, shown.substr(0, 4) + shown.substr(5), 60, kCaLines, true));
}

TEST_F(PairCommand, BaseUrlChoices) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Json>> settings;
        std::string url_option;
        std::int64_t port_option;
        std::string base;  // the link up to "/p"
    };
    const Case cases[] = {
        {"computed", {}, "", 0, "http://host.example:8443"},
        {"port setting", {{"port", 9000}}, "", 0, "http://host.example:9000"},
        {"port option wins", {{"port", 9000}}, "", 7000, "http://host.example:7000"},
        {"port as text", {{"port", "9000"}}, "", 0, "http://host.example:8443"},
        {"port as float", {{"port", 9000.0}}, "", 0, "http://host.example:8443"},
        {"port past int64", {{"port", Json(std::numeric_limits<std::uint64_t>::max())}}, "", 0,
         "http://host.example:8443"},
        {"IPv6 host", {{"public_host", "fd7a:115c:a1e0::1"}}, "", 0, "http://[fd7a:115c:a1e0::1]:8443"},
        {"IPv4 host", {{"public_host", "100.64.0.7"}}, "", 0, "http://100.64.0.7:8443"},
        {"public_url", {{"public_url", "https://gw.example:9443///"}}, "", 7000, "https://gw.example:9443"},
        {"url option", {{"public_url", "https://gw.example:9443"}}, "https://given.example/x//", 0,
         "https://given.example/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings({{"public_host", "host.example"}, {"port", nullptr}, {"public_url", ""}});
        if (!c.settings.empty()) settings(c.settings);
        CliCommand::Pair args = pair_args();
        args.insecure = true;
        args.url = c.url_option;
        args.port = c.port_option;
        Run r = run(args);
        ASSERT_TRUE(r.status->ok()) << r.status->error().text();
        const std::string link = line_after(r.out, "or open:\n  ");
        EXPECT_EQ(link.substr(0, link.find("/p#")), c.base);
        EXPECT_EQ(r.out.find("TLS:"), std::string::npos);
    }
}

TEST_F(PairCommand, ValidityLineFloorsTheMinutes) {
    for (auto [ttl, minutes] : {std::pair<std::int64_t, const char*>{59, "0"}, {3600, "60"}, {-1, "-1"}, {61, "1"}}) {
        CliCommand::Pair args = pair_args();
        args.insecure = true;
        args.ttl = ttl;
        Run r = run(args);
        ASSERT_TRUE(r.status->ok());
        EXPECT_NE(r.out.find(std::string("  Valid for ") + minutes + " minutes, single use"), std::string::npos)
            << ttl;
    }
}

TEST_F(PairCommand, RefusalsLeaveNothingStored) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Json>> settings;
        std::int64_t ttl;
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"host with a fragment", {{"public_host", "evil.example/#x"}}, 300, "",
         "the public_host setting 'evil.example/#x' is not a host name or IP address"},
        {"host with a port", {{"public_host", "host.example:1"}}, 300, "",
         "the public_host setting 'host.example:1' is not a host name or IP address"},
        {"host with a quote", {{"public_host", "it's"}}, 300, "https://given.example",
         "the public_host setting \"it's\" is not a host name or IP address"},
        {"lifetime past the 64-bit range", {}, std::numeric_limits<std::int64_t>::max(), "",
         "pairing lifetime of 9223372036854775807 seconds is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings({{"public_host", "host.example"}});
        if (!c.settings.empty()) settings(c.settings);
        CliCommand::Pair args = pair_args();
        args.insecure = true;
        args.ttl = c.ttl;
        args.url = c.url;
        Run r = run(args);
        ASSERT_FALSE(r.status->ok());
        EXPECT_EQ(r.status->error().text(), c.error);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(state()["pairings"].empty());
    }
    // A link too long for the QR code: the encoder's error, and no pairing.
    CliCommand::Pair args = pair_args();
    args.insecure = true;
    args.url = "https://" + std::string(200, 'a') + ".example";
    Run r = run(args);
    ASSERT_FALSE(r.status->ok());
    const std::size_t link_bytes = args.url.size() + std::string("/p#").size() + 32;
    EXPECT_EQ(r.status->error().text(), encode_qr(std::string(link_bytes, 'a'), false).error().text());
    EXPECT_TRUE(state()["pairings"].empty());
}

TEST_F(PairCommand, NoGatewayAndNoTaskAsksTheUserToStartOne) {
    Run r = run(pair_args());
    ASSERT_TRUE(r.status->ok());
    EXPECT_EQ(**r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "no gateway has started on this host yet, so a QR code made now could not carry its certificate.\n"
              "Start it, then run `vesk pair` again:\n"
              "  vesk install-service --bind <address the phone connects to>\n"
              "or run `vesk serve` in another terminal and wait for its \"phone URL:\" line.\n"
              "Setup guides: https://vesk.example/guides\n");

    settings({{"public_url", "https://host.example:8443"}});
    r = run(pair_args());
    EXPECT_EQ(**r.status, 2);
    EXPECT_EQ(r.err, "the gateway's certificate is missing: " + (config() / "cert.pem").string() +
                         "\nRestart the gateway so it makes a new one, then run `vesk pair` again.\n");
    EXPECT_TRUE(state()["pairings"].empty());
}

TEST_F(PairCommand, StartingGatewayTaskIsAwaitedTwentySeconds) {
    ::setenv("VESK_FAKE_SCHTASKS_TASKS", "VeskGateway", 1);
    Run r = run(pair_args());
    ::unsetenv("VESK_FAKE_SCHTASKS_TASKS");
    ASSERT_TRUE(r.status->ok());
    EXPECT_EQ(**r.status, 2);
    EXPECT_EQ(r.sleeps, 80);  // every 250 ms for 20 s
    EXPECT_EQ(r.err, "waiting for the gateway service to finish starting...\n"
                     "the gateway service has not finished starting after 20 s (no certificate at " +
                         (config() / "cert.pem").string() +
                         ").\nCheck its log, then run `vesk pair` again:\n  " +
                         (config() / "vesk.log").string() + "\n");

    // The certificate is there, the address is not.
    std::ofstream(config() / "cert.pem") << "x";
    ::setenv("VESK_FAKE_SCHTASKS_TASKS", "VeskGateway", 1);
    r = run(pair_args());
    ::unsetenv("VESK_FAKE_SCHTASKS_TASKS");
    EXPECT_EQ(**r.status, 2);
    EXPECT_NE(r.err.find("after 20 s (it has not saved its address yet).\n"), std::string::npos);
}

TEST_F(PairCommand, GatewayThatFinishesStartingDuringTheWaitIsUsed) {
    const fs::path cert = self_signed("late");
    ::setenv("VESK_FAKE_SCHTASKS_TASKS", "VeskGateway", 1);
    Run r = run(pair_args(), [&](int sleeps) {
        if (sleeps == 8) settings({{"public_url", "https://host.example:8443"}, {"cert_file", cert.string()}});
    });
    ::unsetenv("VESK_FAKE_SCHTASKS_TASKS");
    ASSERT_TRUE(r.status->ok()) << r.status->error().text();
    EXPECT_EQ(**r.status, 0);
    EXPECT_EQ(r.sleeps, 9);
    EXPECT_EQ(r.err, "waiting for the gateway service to finish starting...\n");
    EXPECT_NE(r.out.find("https://host.example:8443/p?f="), std::string::npos);
    EXPECT_EQ(state()["pairings"].size(), 1u);
}

class RelayPair : public PairCommand {
protected:
    void SetUp() override {
        PairCommand::SetUp();
        settings({{"relay_url", "wss://relay.example/base"}, {"relay_token", "rc.host1.secret-part"}});
    }
};

TEST_F(RelayPair, StoresADeviceAndPrintsItsPairingText) {
    CliCommand::Pair args = pair_args();
    args.label = "tablet";
    args.insecure = true;  // ignored in relay mode, as are ttl, url and port
    args.url = "https://ignored.example";
    Run r = run(args);
    ASSERT_TRUE(r.status->ok()) << r.status->error().text();
    EXPECT_EQ(**r.status, 0);

    const Json devices = state()["devices"];
    ASSERT_EQ(devices.size(), 1u);
    const Json& device = devices[0];
    EXPECT_EQ(device["name"], "tablet");
    EXPECT_EQ(device["kind"], "relay");
    auto secret = base64_decode(device["root_secret"].get<std::string>());
    ASSERT_TRUE(secret.ok());
    const std::string text = "vesk://r?u=relay.example/base&t=rc.host1.secret-part&s=" + base64url_encode(*secret);
    const fs::path fallback = config() / "pair-fallback.txt";
    EXPECT_EQ(read_file(fallback), text + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string id = device["id"].get<std::string>();
    const std::string pid = pair_id(*channel_root_key(*secret));
    EXPECT_EQ(r.out, "\n" + *encode_qr(text, false) + "\n\n"
                     "  Scan with the Vesk app. Relay mode: no inbound port on this host.\n\n"
                     "  If the camera will not cooperate, the same value is in:\n"
                     "    " + fallback.string() + "\n"
                     "    (delete it once paired: rm " + fallback.string() + ")\n\n"
                     "  device " + id + "   pair id " + pid + "\n\n"
                     "  The relay only ever sees ciphertext. Revoke with:\n"
                     "    vesk devices --revoke " + id + "\n\n"
                     "  Treat this QR like a password: it contains the tunnel key.\n\n");
    EXPECT_TRUE(state()["pairings"].empty());
}

TEST_F(RelayPair, AsciiWarnsAboutScrollbackAndAMissingFallbackLeavesTwoBlankLines) {
    fs::create_directories(config() / "pair-fallback.txt");  // cannot be written as a file
    CliCommand::Pair args = pair_args();
    args.ascii = true;
    Run r = run(args);
    ASSERT_TRUE(r.status->ok()) << r.status->error().text();
    EXPECT_EQ(state()["devices"][0]["name"], "phone");
    EXPECT_NE(r.out.find("no inbound port on this host.\n\n\n  device "), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("  Treat this QR like a password: it contains the tunnel key.\n"
                                "  --ascii renders it as text, so this pane's scrollback now\n"
                                "  holds a recoverable copy. Clear it when you are done.\n\n"));
    EXPECT_NE(r.out.find("\u2588\u2588"), std::string::npos);
}

TEST_F(RelayPair, DirectFlagMakesADirectPairing) {
    CliCommand::Pair args = pair_args();
    args.direct = true;
    args.insecure = true;
    Run r = run(args);
    ASSERT_TRUE(r.status->ok());
    EXPECT_EQ(state()["pairings"].size(), 1u);
    EXPECT_TRUE(state()["devices"].empty());
}

TEST_F(RelayPair, SettingsThatWouldBreakTheLinkStoreNoDevice) {
    struct Case {
        const char* url;
        const char* token;
        const char* error;
    };
    const Case cases[] = {
        {"wss://relay.example", "rc.a&u=evil.example", "the relay credential cannot go into a pairing link: it holds '&'"},
        {"wss://relay.example/#x", "rc.a.b", "the relay url cannot go into a pairing link: it holds '#'"},
        {"wss://relay.example/a b", "rc.a.b", "the relay url cannot go into a pairing link: it holds ' '"},
        {"wss://relay.example", "rc.a\nb", "the relay credential cannot go into a pairing link: it holds '\\n'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        settings({{"relay_url", c.url}, {"relay_token", c.token}});
        Run r = run(pair_args());
        ASSERT_FALSE(r.status->ok());
        EXPECT_EQ(r.status->error().text(), c.error);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(state()["devices"].empty());
        EXPECT_FALSE(fs::exists(config() / "pair-fallback.txt"));
    }
    // Too long for the QR code.
    settings({{"relay_url", "wss://" + std::string(150, 'r') + ".example"}, {"relay_token", "rc.a.b"}});
    Run r = run(pair_args());
    ASSERT_FALSE(r.status->ok());
    EXPECT_TRUE(state()["devices"].empty());
}

TEST_F(PairCommand, UnreadableStateFileIsTheError) {
    std::ofstream(config() / "state.json", std::ios::trunc) << "[1, 2";
    Run r = run(pair_args());
    ASSERT_FALSE(r.status->ok());
    EXPECT_EQ(r.status->error().type(), "StateError");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vesk
