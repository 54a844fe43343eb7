// The relay subcommands' texts and exit statuses: configure, status, unregister and the
// refusals of run, in a private home.
#include "cli/relay.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/json.h"
#include "net/crypto.h"
#include "push/hostedrelay.h"
#include "state/devices.h"
#include "state/platform_fs.h"
#include "support/runtime.h"
#include "support/state_files.h"
#include "support/strings.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class RelayCommand : public support::PrivateHomeRuntimeTest {
protected:
    RelayCommand() : PrivateHomeRuntimeTest("vesk-relay-cmd") {}
    void SetUp() override {
        PrivateHomeRuntimeTest::SetUp();
        ::setenv("TZ", "UTC0", 1);
        ::unsetenv(kRelayTokenEnv);
        ::unsetenv("VESK_HOSTED_RELAY_URL");
    }
    struct Run {
        Result<int> status;
        std::string out;
        std::string err;
    };
    Run relay(RelayArgs args) {
        BufferConsole console;
        Result<int> status = rt_->block_on(run_relay_command(std::move(args), console));
        return Run{std::move(status), console.out_text, console.err_text};
    }
    Run configure(std::string url, std::string token = "", std::string region = "", bool hosted = false) {
        return relay(RelayArgs{RelayArgs::Configure{std::move(url), std::move(token), std::move(region), hosted}});
    }
    Run status() { return relay(RelayArgs{RelayArgs::Status{}}); }
    fs::path status_file() const { return support::config_dir(dir_) / "relay-status.json"; }
    void write_status_file(const std::string& url, std::int64_t status = 401, std::int64_t at = 0) {
        nlohmann::json record = {{"credential_rejected", {{"status", status}, {"url", url}, {"at", at}}}};
        support::write_file(status_file(), record.dump() + "\n");
    }
};

TEST_F(RelayCommand, ConfigureResolvesTheCredential) {
    Run none = configure("wss://relay.test/x");
    EXPECT_EQ(*none.status, 2);
    EXPECT_EQ(none.err, "pass --token or set VESK_RELAY_TOKEN\n");
    EXPECT_EQ(none.out, "");

    Run first = configure("wss://relay.test/x", "from-option", "eu-1");
    EXPECT_EQ(*first.status, 0);
    EXPECT_EQ(first.out, "relay configured: wss://relay.test/x\nrun `vesk relay run` to dial out, then `vesk pair` for a QR\n");
    EXPECT_EQ(support::state_document()["settings"]["relay_token"], "from-option");

    // No credential given: the stored one stays; the same URL and credential change nothing.
    write_status_file("wss://relay.test/x");
    Run same = configure("wss://relay.test/x");
    EXPECT_EQ(same.out, "relay configured: wss://relay.test/x\nrun `vesk relay run` to dial out, then `vesk pair` for a QR\n");
    EXPECT_TRUE(fs::exists(status_file()));
    EXPECT_EQ(support::state_document()["settings"]["relay_region"], "eu-1");

    // The environment wins over the option; a new credential drops the rejection record.
    support::ScopedEnv token(kRelayTokenEnv, std::string("from-env"));
    Run changed = configure("wss://relay.test/x", "ignored");
    EXPECT_EQ(changed.out,
              "relay configured: wss://relay.test/x\na running relay bridge switches to it within a few seconds\n"
              "run `vesk relay run` to dial out, then `vesk pair` for a QR\n");
    EXPECT_EQ(support::state_document()["settings"]["relay_token"], "from-env");
    EXPECT_FALSE(fs::exists(status_file()));
    // A new URL alone also tells the running bridge; the URL is stored as typed.
    Run moved = configure(" ws://odd url ");
    EXPECT_NE(moved.out.find("a running relay bridge switches"), std::string::npos);
    EXPECT_EQ(support::state_document()["settings"]["relay_url"], " ws://odd url ");
}

TEST_F(RelayCommand, ConfigureHostedIsRefusedOrLeftForLater) {
    Run mixed = configure("", "", "eu", true);
    EXPECT_EQ(*mixed.status, 2);
    EXPECT_EQ(mixed.err,
              "--hosted takes no --url, --token or --region: the hosted relay gives this host an address and a "
              "credential of its own\n");
    {
        support::ScopedEnv base("VESK_HOSTED_RELAY_URL", std::string("http://relay.test"));
        Run unusable = configure("", "", "", true);
        EXPECT_EQ(*unusable.status, 2);
        EXPECT_EQ(unusable.err, "VESK_HOSTED_RELAY_URL: url must be https\n");
    }
    Run later = configure("", "", "", true);
    EXPECT_EQ(*later.status, 1);
    EXPECT_EQ(later.err, "vesk: relay configure --hosted is not available in this build\n");
}

TEST_F(RelayCommand, StatusOnAFreshHost) {
    Run fresh = status();
    EXPECT_EQ(*fresh.status, 0);
    EXPECT_EQ(fresh.out, "relay url:   (not configured)\nrelay token: (not set)\nrelay-paired devices: 0\n");
}

TEST_F(RelayCommand, StatusOfASelfHostedRelay) {
    ASSERT_EQ(*configure("wss://relay.test/x", "tok", "eu-1").status, 0);
    auto store = open_state();
    ASSERT_TRUE(store.ok());
    auto device = add_relay_device(*store, "Ann\x1b[31m's phone");
    ASSERT_TRUE(device.ok());
    const std::string id = device->device["id"];
    const std::string pair = pair_id(*channel_root_key(device->secret));

    write_status_file("wss://relay.test/other");  // about another relay: not shown
    Run other = status();
    EXPECT_EQ(other.out.find("relay link:"), std::string::npos);

    write_status_file("wss://relay.test/x", 403, 86400);
    Run shown = status();
    EXPECT_EQ(shown.out,
              "relay url:   wss://relay.test/x\n"
              "relay token: set\n"
              "relay link:  the relay rejected this host's relay credential (HTTP 403) at 1970-01-02 00:00\n"
              "              set the right one: VESK_RELAY_TOKEN=<credential> vesk relay configure --url wss://relay.test/x\n"
              "relay region: eu-1  (pass --region eu-1 to scripts/deploy.sh in https://vesk.example/relay-deploy)\n"
              "relay-paired devices: 1\n"
              "  - " + id + "  Ann\xef\xbf\xbd[31m's phone  pair=" + pair + "\n");

    // A record whose status is no integer, or negative, is not shown; a missing "at" is 0.
    support::write_file(status_file(), R"({"credential_rejected":{"status":"403","url":"wss://relay.test/x"}})");
    EXPECT_EQ(status().out.find("relay link:"), std::string::npos);
    support::write_file(status_file(), R"({"credential_rejected":{"status":-1,"url":"wss://relay.test/x"}})");
    EXPECT_EQ(status().out.find("relay link:"), std::string::npos);
    support::write_file(status_file(), R"({"credential_rejected":{"status":401,"url":"wss://relay.test/x"}})");
    EXPECT_NE(status().out.find("(HTTP 401) at 1970-01-01 00:00\n"), std::string::npos);
}

TEST_F(RelayCommand, StatusOfTheHostedRelay) {
    support::store_settings({{"relay_url", json_string("wss://relay.vesk.example")}, {"relay_token", json_string("rc.h.x")}});
    write_status_file("wss://relay.vesk.example", 401, 0);
    Run hosted = status();
    EXPECT_EQ(hosted.out,
              "relay url:   wss://relay.vesk.example\n"
              "relay token: set\n"
              "relay host:  the hosted relay relay.vesk.example (privacy: https://vesk.example/privacy)\n"
              "             no management credential here: `vesk relay unregister` cannot delete the registration\n"
              "relay link:  the relay rejected this host's relay credential (HTTP 401) at 1970-01-01 00:00\n"
              "             register again: vesk relay configure --hosted\n"
              "relay-paired devices: 0\n");
}

TEST_F(RelayCommand, Unregister) {
    Run nothing = relay(RelayArgs{RelayArgs::Unregister{}});
    EXPECT_EQ(*nothing.status, 2);
    EXPECT_EQ(nothing.err, "this host has no registration with the hosted relay to delete\n");
    ASSERT_TRUE(write_file_with_mode(hosted_relay_config_path(),
                                     R"({"url":"https://relay.vesk.example","host":"h1","managementCredential":"mc.h1.abcdefghijklmnop"})"
                                     "\n",
                                     0600)
                    .ok());
    Run later = relay(RelayArgs{RelayArgs::Unregister{}});
    EXPECT_EQ(*later.status, 1);
    EXPECT_EQ(later.err, "vesk: relay unregister is not available in this build\n");
}

}  // namespace
}  // namespace vesk
