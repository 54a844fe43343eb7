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
#include "support/https_fakes.h"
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

TEST_F(RelayCommand, ConfigureHostedIsRefused) {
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

TEST_F(RelayCommand, UnregisterWithoutARegistration) {
    Run nothing = relay(RelayArgs{RelayArgs::Unregister{}});
    EXPECT_EQ(*nothing.status, 2);
    EXPECT_EQ(nothing.err, "this host has no registration with the hosted relay to delete\n");
}

// The hosted relay's arms against the test hosted relay on 127.0.0.1.
class HostedRelayCommand : public RelayCommand {
protected:
    void SetUp() override {
        RelayCommand::SetUp();
        ::setenv("VESK_HOSTED_RELAY_URL", hosted_.url().c_str(), 1);
        label_ = "127.0.0.1:" + std::to_string(hosted_.port());
    }
    void TearDown() override {
        ::unsetenv("VESK_HOSTED_RELAY_URL");
        RelayCommand::TearDown();
    }
    Run configure_hosted() { return configure("", "", "", true); }
    fs::path hosted_file() const { return support::config_dir(dir_) / "hosted-relay.json"; }
    nlohmann::json settings() { return support::state_document()["settings"]; }
    std::size_t requests() { return hosted_.requests().size(); }
    // No output holds either credential.
    void expect_no_credential(const Run& run) {
        const nlohmann::json hosts = hosted_.hosts();
        for (const auto& [host, record] : hosts.items()) {
            for (const char* key : {"credential", "management"}) {
                const std::string secret = record[key];
                EXPECT_EQ(run.out.find(secret), std::string::npos);
                EXPECT_EQ(run.err.find(secret), std::string::npos);
            }
        }
    }

    support::FakeHostedRelay hosted_{dir_};
    std::string label_;
};

TEST_F(HostedRelayCommand, ConfigureRegistersOnceAndKeepsTheManagementCredential) {
    Run made = configure_hosted();
    EXPECT_EQ(*made.status, 0) << made.err;
    EXPECT_EQ(made.out, "registered this host with the hosted relay " + label_ +
                            "\n"
                            "  plan free: 1 phone or tablet online at once, 10 GB a month\n"
                            "  it forwards end-to-end encrypted traffic and sees connection metadata (addresses, "
                            "times, sizes); privacy: https://vesk.example/privacy\n"
                            "run `vesk add \"<name>\"` to pair a phone through it\n");
    EXPECT_EQ(made.err, "");
    expect_no_credential(made);
    const nlohmann::json hosts = hosted_.hosts();
    ASSERT_EQ(hosts.size(), 1u);
    const std::string host = hosts.begin().key();
    const nlohmann::json record = hosts.begin().value();
    const nlohmann::json stored = settings();
    EXPECT_EQ(stored["relay_url"], "wss://" + label_);
    EXPECT_EQ(stored["relay_token"], record["credential"]);
    EXPECT_EQ(stored["relay_region"], "");
    EXPECT_EQ(support::read_file(hosted_file()), "{\"url\":\"" + hosted_.url() + "\",\"host\":\"" + host +
                                                     "\",\"managementCredential\":\"" +
                                                     record["management"].get<std::string>() + "\"}\n");
    EXPECT_EQ(fs::status(hosted_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Again: one status request with the relay credential, and nothing changes.
    const std::size_t before = requests();
    Run again = configure_hosted();
    EXPECT_EQ(*again.status, 0);
    EXPECT_EQ(again.out, "this host is already registered with the hosted relay " + label_ + "\n");
    const auto seen = hosted_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_TRUE(seen.back()["head"].get<std::string>().starts_with("GET /v1/hosts/self HTTP/1.1\r\n"));
    EXPECT_EQ(settings(), stored);

    // The status shows the plan; a revoked host shows the notice instead.
    Run shown = status();
    EXPECT_NE(shown.out.find("relay host:  the hosted relay " + label_ +
                             " (privacy: https://vesk.example/privacy)\n"
                             "             plan free: 1 phone or tablet online at once, 10 GB a month\n"
                             "             forwarded in 2024-05: 1.5 KB\n"
                             "             phones or tablets online now: 0\n"),
              std::string::npos)
        << shown.out;
    hosted_.call({{"cmd", "revoke"}, {"host", host}});
    Run revoked = status();
    EXPECT_NE(revoked.out.find("             blocked by the relay operator on 2024-05-01 UTC: neither of this host's "
                               "credentials works there any more\n"
                               "             the relay keeps its record until 2024-06-01 UTC, then deletes it\n"
                               "             to have it deleted sooner, ask at https://vesk.example/support, giving "
                               "this host's id " + host + " (privacy: https://vesk.example/privacy)\n"),
              std::string::npos)
        << revoked.out;
    expect_no_credential(shown);
}

TEST_F(HostedRelayCommand, MovingToTheHostedRelayNamesThePhonesPairedBefore) {
    ASSERT_EQ(*configure("wss://relay.test/x", "tok").status, 0);
    std::string named_id, unnamed_id;
    {
        auto store = open_state();
        ASSERT_TRUE(store.ok());
        named_id = add_relay_device(*store, "Ann\x1b[31m's phone")->device["id"];
        unnamed_id = add_relay_device(*store, "x")->device["id"];
        ASSERT_TRUE(reload_state(*store).ok());
        for (Json& d : state_list_mut(*store, "devices")) {
            if (d["id"] == unnamed_id) d.erase("name");
        }
        auto lock = lock_state(*store);
        ASSERT_TRUE(lock.ok());
        ASSERT_TRUE(save_state(*store).ok());
    }
    Run made = configure_hosted();
    EXPECT_EQ(*made.status, 0) << made.err;
    EXPECT_NE(made.out.find("a running relay bridge uses the new registration within a few seconds\n"
                            "the 2 phone(s) paired before cannot reach this host through it: pair each again with "
                            "`vesk add`, then remove the old entry with `vesk devices --revoke <id>`:\n"
                            "  - " + named_id + "  Ann\xef\xbf\xbd[31m's phone\n"
                            "  - " + unnamed_id + "  None\n"),
              std::string::npos)
        << made.out;
}

TEST_F(HostedRelayCommand, TooManyRequestsWaitsOnceThenGivesUp) {
    const nlohmann::json busy = {{"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"body", R"({"error": "slow down"})"}};
    hosted_.script(nlohmann::json::array({busy, busy}));
    Run refused = configure_hosted();
    EXPECT_EQ(*refused.status, 1);
    EXPECT_EQ(refused.out, "slow down\nwaiting 1 s, as the hosted relay asks, then trying once more\n");
    EXPECT_EQ(refused.err, "the hosted relay " + label_ + " did not register this host: slow down\ntry again in a minute\n");
    const auto seen = hosted_.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) EXPECT_TRUE(r["head"].get<std::string>().starts_with("POST /v1/hosts HTTP/1.1\r\n"));
    EXPECT_FALSE(fs::exists(hosted_file()));
}

TEST_F(HostedRelayCommand, TheHintSaysWhenToTryAgain) {
    const std::pair<const char*, std::string> cases[] = {
        {"61", "try again in a minute\n"},
        {"90", "try again in about 2 minutes\n"},
        {"5399", "try again in about 90 minutes\n"},
        {"5400", "try again in about 2 hours\n"},
    };
    for (const auto& [seconds, hint] : cases) {
        hosted_.script(nlohmann::json::array({{{"status", 503}, {"headers", {{"Retry-After", seconds}}}}}));
        Run refused = configure_hosted();
        EXPECT_EQ(*refused.status, 1);
        EXPECT_EQ(refused.out, "");  // no wait past a minute
        EXPECT_EQ(refused.err, "the hosted relay " + label_ + " did not register this host: HTTP 503\n" + hint) << seconds;
    }
    hosted_.script(nlohmann::json::array({{{"status", 429}}}));
    EXPECT_EQ(configure_hosted().err, "the hosted relay " + label_ + " did not register this host: HTTP 429\n");
    EXPECT_EQ(hosted_.requests().size(), 5u);
}

TEST_F(HostedRelayCommand, ARejectedRelayCredentialRegistersAgain) {
    ASSERT_EQ(*configure_hosted().status, 0);
    support::store_settings({{"relay_token", json_string("rc.gone.abcdefghijklmnop")}});
    Run again = configure_hosted();
    EXPECT_EQ(*again.status, 0) << again.err;
    EXPECT_TRUE(again.out.starts_with("the hosted relay " + label_ +
                                      " does not take this host's relay credential any more; registering again\n"
                                      "deleted this host's earlier registration with the hosted relay " + label_ +
                                      "\nregistered this host with the hosted relay " + label_ + "\n"))
        << again.out;
    const auto seen = hosted_.requests();
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(seen[i]["head"].get<std::string>().starts_with(i == 1 ? "GET " : i == 2 ? "DELETE " : "POST "));
    }
    EXPECT_EQ(hosted_.hosts().size(), 1u);
}

TEST_F(HostedRelayCommand, AnEarlierRegistrationElsewhereThatCannotBeDeletedStopsIt) {
    ASSERT_TRUE(save_hosted_relay_config(hosted_relay_config_path(),
                                         HostedRelayConfig{"https://127.0.0.1:1", "h0", "mc.h0.abcdefghijklmnop"})
                    .ok());
    Run stopped = configure_hosted();
    EXPECT_EQ(*stopped.status, 1);
    EXPECT_EQ(stopped.out, "");
    const std::string first = "could not delete this host's earlier registration with the hosted relay 127.0.0.1:1: cannot reach it (";
    EXPECT_TRUE(stopped.err.starts_with(first)) << stopped.err;
    EXPECT_TRUE(stopped.err.ends_with(")\nnothing was changed; try again later\n(to leave that registration behind "
                                      "instead, delete " + hosted_file().string() + ")\n"))
        << stopped.err;
    EXPECT_TRUE(hosted_.requests().empty());
}

TEST_F(HostedRelayCommand, UnusableAnswersStoreNothing) {
    const std::string same = "rc.h9.abcdefghijklmnopqrstuv";
    hosted_.call({{"cmd", "credentials"}, {"value", {{"credential", same}, {"managementCredential", same}}}});
    Run equal = configure_hosted();
    EXPECT_EQ(*equal.status, 1);
    EXPECT_EQ(equal.out, "");
    EXPECT_EQ(equal.err, "could not register this host with the hosted relay " + label_ +
                             ": its answer has no usable credentials\n");
    hosted_.script(nlohmann::json::array({{{"status", 201}, {"body", "not json"}}}));
    Run garbled = configure_hosted();
    EXPECT_EQ(garbled.err, "could not register this host with the hosted relay " + label_ + ": its answer is not JSON\n");
    EXPECT_FALSE(fs::exists(hosted_file()));
    EXPECT_EQ(settings(), nlohmann::json::object());
}

TEST_F(HostedRelayCommand, ASettingsFailureKeepsTheRegistrationForTheNextRun) {
    ASSERT_TRUE(support::state_document().is_object());  // the folder exists
    const fs::path lock = support::config_dir(dir_) / "state.json.lock";
    fs::remove(lock);
    fs::create_symlink(dir_ / "elsewhere", lock);
    Run failed = configure_hosted();
    EXPECT_FALSE(failed.status.ok());
    const std::string first_management = hosted_.hosts().begin().value()["management"];
    ASSERT_TRUE(fs::exists(hosted_file()));
    EXPECT_NE(support::read_file(hosted_file()).find(first_management), std::string::npos);
    fs::remove(lock);
    EXPECT_EQ(settings(), nlohmann::json::object());

    Run next = configure_hosted();
    EXPECT_EQ(*next.status, 0) << next.err;
    EXPECT_TRUE(next.out.starts_with("deleted this host's earlier registration with the hosted relay " + label_ + "\n"))
        << next.out;
    const auto seen = hosted_.requests();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_NE(seen[1]["head"].get<std::string>().find("DELETE /v1/hosts/self HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(seen[1]["head"].get<std::string>().find("Authorization: Bearer " + first_management + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(seen[2]["head"].get<std::string>().starts_with("POST /v1/hosts HTTP/1.1\r\n"));
    EXPECT_EQ(hosted_.hosts().size(), 1u);
}

TEST_F(HostedRelayCommand, ARevokedHostIsToldWhatHappened) {
    ASSERT_EQ(*configure_hosted().status, 0);
    const std::string host = hosted_.hosts().begin().key();
    hosted_.call({{"cmd", "revoke"}, {"host", host}});
    const std::string notice =
        "  blocked by the relay operator on 2024-05-01 UTC: neither of this host's credentials works there any more\n"
        "  the relay keeps its record until 2024-06-01 UTC, then deletes it\n"
        "  to have it deleted sooner, ask at https://vesk.example/support, giving this host's id " + host +
        " (privacy: https://vesk.example/privacy)\n";
    Run refused = configure_hosted();
    EXPECT_EQ(*refused.status, 1);
    EXPECT_EQ(refused.err, "the hosted relay " + label_ + " does not take this host's registration:\n" + notice +
                               "nothing was changed\nremove it from this host: vesk relay unregister\n");
    Run forgotten = relay(RelayArgs{RelayArgs::Unregister{}});
    EXPECT_EQ(*forgotten.status, 0);
    EXPECT_EQ(forgotten.out, "the hosted relay " + label_ + " did not delete this host's registration:\n" + notice +
                                 "  note the id down: this host forgets it now, along with the management credential\n"
                                 "removed the relay settings\n");
    EXPECT_FALSE(fs::exists(hosted_file()));
    EXPECT_EQ(settings()["relay_token"], "");
}

TEST_F(HostedRelayCommand, StatusAnswersThatShowNoPlan) {
    ASSERT_EQ(*configure_hosted().status, 0);
    const std::string indent(13, ' ');
    struct Case {
        nlohmann::json answer;
        std::string line;
    };
    const Case cases[] = {
        {{{"status", 200}, {"body", "plan: free"}}, "plan and usage not available: its answer is not JSON"},
        {{{"status", 200}, {"body", "[]"}}, "plan "},
        {{{"status", 500}, {"body", R"({"error": "database down"})"}},
         "plan and usage not available: it answered HTTP 500: database down"},
        {{{"status", 403}, {"body", R"({"code": "suspended"})"}}, "plan and usage not available: it answered HTTP 403"},
        {{{"status", 401}}, "it no longer accepts this host's registration (deleted, or blocked by the relay operator)"},
    };
    for (const Case& c : cases) {
        hosted_.script(nlohmann::json::array({c.answer}));
        Run shown = status();
        EXPECT_EQ(*shown.status, 0);
        EXPECT_NE(shown.out.find("(privacy: https://vesk.example/privacy)\n" + indent + c.line + "\n"), std::string::npos)
            << shown.out;
    }
}

TEST_F(HostedRelayCommand, UnregisterForgetsTheRelayAndItsDevices) {
    ASSERT_EQ(*configure_hosted().status, 0);
    {
        auto store = open_state();
        ASSERT_TRUE(store.ok());
        ASSERT_TRUE(add_relay_device(*store, "phone").ok());
    }
    Run gone = relay(RelayArgs{RelayArgs::Unregister{}});
    EXPECT_EQ(*gone.status, 0) << gone.err;
    EXPECT_EQ(gone.out, "deleted this host's registration with the hosted relay " + label_ +
                            "\nremoved the relay settings and the 1 phone(s) paired through it\n");
    EXPECT_TRUE(hosted_.hosts().empty());
    EXPECT_FALSE(fs::exists(hosted_file()));
    const nlohmann::json document = support::state_document();
    EXPECT_EQ(document["devices"], nlohmann::json::array());
    EXPECT_EQ(document["settings"]["relay_url"], "");
    EXPECT_EQ(document["settings"]["relay_token"], "");
    Run again = relay(RelayArgs{RelayArgs::Unregister{}});
    EXPECT_EQ(*again.status, 2);
}

}  // namespace
}  // namespace vesk
