// `vesk add` as a user runs it (the build that trusts the test authority): on a fresh host it
// registers with the test hosted relay on 127.0.0.1, shows a QR code that zbarimg reads back,
// and installs the relay bridge against the fake Task Scheduler; its refusals store nothing.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "support/child_run.h"
#include "support/https_fakes.h"
#include "support/qr_image.h"
#include "support/service_fixture.h"
#include "support/state_files.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::RunOutcome;

const std::string kSixLines =
    "no relay configured yet.\n"
    "Use the hosted relay: vesk relay configure --hosted\n"
    "or set up a free relay in your own Cloudflare account:\n"
    "  https://vesk.example/guides/cloudflare-relay\n"
    "or choose another way to connect (Tailscale or WireGuard, then `vesk pair`):\n"
    "  https://vesk.example/guides\n";

class AddCommand : public support::FakeTasksTest {
protected:
    void SetUp() override {
        support::FakeTasksTest::SetUp();
        fs::create_directories(root_ / "scratch");
        hosted_ = std::make_unique<support::FakeHostedRelay>(root_ / "scratch");
        env_ = support::private_home_env(root_);
        env_["VESK_FAKE_TASK_STORE"] = tasks().dir().string();
        env_["VESK_HOSTED_RELAY_URL"] = hosted_->url();
        label_ = "127.0.0.1:" + std::to_string(hosted_->port());
    }
    RunOutcome add(const std::vector<std::string>& args) {
        std::vector<std::string> all{"add"};
        all.insert(all.end(), args.begin(), args.end());
        return support::run_to_end(VESK_TESTCA_BINARY, all, env_, root_ / "scratch", "add", 60s);
    }
    nlohmann::json devices() { return support::state_document()["devices"]; }
    void configure_relay(const std::string& token) {
        support::store_settings({{"relay_url", json_string("wss://relay.test")}, {"relay_token", json_string(token)}});
    }
    // The QR code that follows the first blank line of the output.
    std::string decode_qr(const std::string& output) {
        const std::size_t blank = output.find("\n\n");
        auto grid = support::parse_rendering(support::qr_lines(output.substr(blank == std::string::npos ? 0 : blank + 1)));
        EXPECT_TRUE(grid.has_value()) << "the QR block does not parse";
        if (!grid) return "";
        const fs::path image = root_ / "scratch" / "qr.pbm";
        support::write_pbm(*grid, image);
        RunOutcome read = support::run_to_end("/usr/bin/zbarimg", {"--raw", "-q", "-Sbinary", image.string()},
                                              {{"PATH", "/usr/bin:/bin"}}, root_ / "scratch", "zbar", 30s);
        EXPECT_EQ(read.status, 0) << "zbarimg: " << read.err;
        return read.out;
    }

    std::unique_ptr<support::FakeHostedRelay> hosted_;
    std::map<std::string, std::string> env_;
    std::string label_;
};

TEST_F(AddCommand, SkipHostedOnAFreshHostAsksForARelay) {
    const RunOutcome r = add({"--skip-hosted"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "no name given, using 'phone' (pass a name: vesk add \"Murl's iPhone\")\n");
    EXPECT_EQ(r.err, kSixLines);
    EXPECT_EQ(devices(), nlohmann::json::array());
    EXPECT_TRUE(hosted_->requests().empty());
}

TEST_F(AddCommand, AFreshHostRegistersPairsAndStartsTheBridge) {
    const RunOutcome r = add({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string hosted_line = "No relay or direct connection is set up here, so this host uses the free hosted relay " +
                                    label_ +
                                    ": it forwards end-to-end encrypted traffic and sees connection metadata (privacy: "
                                    "https://vesk.example/privacy). Pass --skip-hosted to set it up another way.\n";
    EXPECT_TRUE(r.out.starts_with(hosted_line + "registered this host with the hosted relay " + label_ +
                                  "\n  plan free: 1 phone or tablet online at once, 10 GB a month\n"
                                  "no name given, using 'phone' (pass a name: vesk add \"Murl's iPhone\")\n\n"))
        << r.out;
    const nlohmann::json stored = support::state_document();
    const std::string credential = stored["settings"]["relay_token"];
    const std::string pairing = decode_qr(r.out);
    const std::string prefix = "vesk://r?u=" + label_ + "&t=" + credential + "&s=";
    ASSERT_TRUE(pairing.starts_with(prefix)) << pairing;
    EXPECT_EQ(pairing.size(), prefix.size() + 43);

    ASSERT_EQ(stored["devices"].size(), 1u);
    const std::string id = stored["devices"][0]["id"];
    const fs::path fallback = config() / ("pair-fallback-" + id + ".txt");
    EXPECT_EQ(support::read_file(fallback), pairing + "\n");
    EXPECT_NE(r.out.find("  Scan with the Vesk app. It will appear as \"phone\".\n\n"
                         "  If the camera will not cooperate, the same value is in:\n    " +
                         fallback.string() + "\n    (delete it once paired: rm " + fallback.string() + ")\n\n  device " +
                         id + "   pair id "),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("  starting the relay bridge and enabling it at boot:\n"
                                "installed scheduled task: VeskRelay (runs at logon)\nlogs: " +
                                (config() / "vesk-relay.log").string() + "\n"))
        << r.out;
    EXPECT_TRUE(tasks().task("VeskRelay").has_value());

    // A second phone: named after the count, listed beside the first; the bridge already runs.
    const RunOutcome second = add({});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(second.out.starts_with("no name given, using 'phone 2' (pass a name: vesk add \"Murl's iPhone\")\n"))
        << second.out;
    const nlohmann::json both = devices();
    ASSERT_EQ(both.size(), 2u);
    const std::string second_id = both[1]["id"];
    EXPECT_NE(second.out.find("  this host now serves 2 devices:\n        " + id + "  phone\n    new " + second_id +
                              "  phone 2\n\n"),
              std::string::npos)
        << second.out;
    EXPECT_TRUE(second.out.ends_with("  the relay bridge is already running; it will pick this device up\n"
                                     "  within a few seconds. Nothing else to do.\n"))
        << second.out;
    EXPECT_EQ(hosted_->requests().size(), 1u);  // registered once
}

TEST_F(AddCommand, NoServiceStartsNothing) {
    configure_relay("rc.h1.abcdefghijklmnop");
    const RunOutcome r = add({"--skip-hosted", "--no-service", "desk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("  --no-service given, so nothing was started. The QR only works while\n"
                                "  `vesk relay run` is running.\n"))
        << r.out;
    EXPECT_EQ(devices()[0]["name"], "desk");
    EXPECT_TRUE(tasks().calls().empty());
}

TEST_F(AddCommand, APairingTextTooLongForTheQrStoresNoDevice) {
    configure_relay("rc." + std::string(197, 'x'));
    const RunOutcome r = add({"--skip-hosted", "--no-service", "desk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("vesk: ")) << r.err;
    EXPECT_EQ(devices(), nlohmann::json::array());
}

TEST_F(AddCommand, WithoutTheTaskSchedulerTheDeviceStays) {
    configure_relay("rc.h1.abcdefghijklmnop");
    env_["PATH"] = "/usr/bin:/bin";
    const RunOutcome r = add({"--skip-hosted", "desk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vesk: the Windows Task Scheduler (schtasks and powershell) is not available on this system, so "
              "VeskRelay cannot be set to start at logon, and the relay bridge was not started.\n"
              "  A phone paired through the relay (a device `vesk add` stored stays paired) reaches this\n"
              "  computer only while the bridge runs.\n"
              "  Start it now:       vesk relay run\n"
              "  Start it at logon:  systemctl --user enable --now vesk-relay (the systemd user unit\n"
              "                      vesk-relay.service)\n"
              "  Next time:          vesk add --no-service pairs a phone without this step\n");
    EXPECT_EQ(devices().size(), 1u);
}

TEST_F(AddCommand, TheShippedProgramDoesNotTrustTheTestAuthority) {
    const RunOutcome r = support::run_to_end(VESK_BINARY, {"relay", "configure", "--hosted"}, env_, root_ / "scratch",
                                             "shipped", 60s);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("could not register this host with the hosted relay " + label_ + ": TLS failed ("))
        << r.err;
    EXPECT_TRUE(hosted_->requests().empty());
    EXPECT_FALSE(fs::exists(config() / "hosted-relay.json"));
}

}  // namespace
}  // namespace vesk
