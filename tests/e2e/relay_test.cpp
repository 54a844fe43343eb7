// `vesk relay run` as a user runs it, against the test relay and the test phone: devices paired
// by relay-mode `vesk pair`, added, re-keyed, broken and revoked while it runs; the relay
// settings changed under it; a rejected credential recorded for `vesk relay status`; TLS with
// the test authority only in vesk-testca; Ctrl-C.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_run.h"
#include "support/proc.h"
#include "support/relay_fakes.h"
#include "support/relay_run_fixture.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using support::ChildRun;
using support::FakePhone;
using support::FakeRelay;
using support::RunOutcome;

constexpr const char* kToken = "e2e-relay-token";

class RelayRun : public support::RelayRunFixture {
protected:
    RelayRun() : RelayRunFixture("vesk-relay-e2e", kToken) {}
    void SetUp() override {
        RelayRunFixture::SetUp();
        if (HasFatalFailure()) return;
        env_["TZ"] = "UTC0";
    }
    json state() { return json::parse(support::read_file(state_path())); }
    std::string pair_of(const std::string& device) {
        for (const auto& line : support::split_lines(vesk({"relay", "status"}).out)) {
            if (line.find("  - " + device + "  ") == 0) return line.substr(line.find("pair=") + 5);
        }
        return "";
    }
    std::unique_ptr<ChildRun> run(std::string program = "") {
        if (program.empty()) program = vesk_;
        return std::make_unique<ChildRun>(program, std::vector<std::string>{"relay", "run"}, env_, root_ / "scratch",
                                          "run" + std::to_string(runs_++));
    }
    bool joined(const std::string& pair, std::size_t connections = 1) {
        return support::eventually([&] { return relay_->conns("host", pair).size() >= connections; }, 20s);
    }
    bool out_has(ChildRun& child, const std::string& text, std::chrono::milliseconds limit = 20s) {
        return support::eventually([&] { return child.out().find(text) != std::string::npos; }, limit);
    }
    bool err_has(ChildRun& child, const std::string& text, std::chrono::milliseconds limit = 20s) {
        return support::eventually([&] { return child.err().find(text) != std::string::npos; }, limit);
    }
    // Ctrl-C: "stopped", status 0, and no child of the run outlives it.
    void stop(ChildRun& child) {
        const std::vector<int> children = support::child_pids(child.pid());
        child.signal(SIGINT);
        EXPECT_EQ(child.wait_exit(20s), std::optional<int>(0)) << child.err();
        EXPECT_TRUE(child.out().ends_with("\nstopped\n")) << child.out();
        for (int pid : children) {
            EXPECT_TRUE(support::eventually([pid] { return !support::process_alive(pid); })) << pid << " outlived relay run";
        }
    }
};

TEST_F(RelayRun, ServesAPhoneAddedWhileRunningUntilItIsRevoked) {
    configure_relay(relay_->url() + "/relay");
    auto bridge = run();
    ASSERT_TRUE(out_has(*bridge, "vesk relay: dialling " + relay_->url() + "/relay for 0 device(s)\n"));
    EXPECT_NE(bridge->out().find("no relay-paired devices yet; waiting. Run `vesk add \"<name>\"` to add one.\n"),
              std::string::npos);
    EXPECT_NE(bridge->out().find("no inbound port is opened; this host connects out\n"), std::string::npos);

    const std::string device = pair_phone("phone1");
    const std::string pair = pair_of(device);
    ASSERT_EQ(pair.size(), 16u);
    ASSERT_TRUE(out_has(*bridge, "relay: newly paired device " + device + " is now being served\n", 8s)) << bridge->out();
    ASSERT_TRUE(joined(pair));

    FakePhone phone(root_ / "scratch", FakePhone::from_state(state_path(), device));
    ASSERT_EQ(phone.pair(), pair);
    ASSERT_TRUE(phone.ok({{"do", "connect"}}));
    const json handshake = phone.call({{"do", "handshake"}});
    EXPECT_TRUE(handshake.value("ok", false)) << handshake.dump();  // the phone checked the host's confirmation
    ASSERT_TRUE(out_has(*bridge, "relay: phone confirmed, tunnel established\n"));
    EXPECT_TRUE(support::eventually([&] { return state()["devices"][0].value("last_seen", 0) > 0; }));

    const RunOutcome revoked = vesk({"devices", "--revoke", device});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    ASSERT_TRUE(out_has(*bridge, "relay: device " + device + " was revoked; stopped serving it\n", 8s));
    EXPECT_TRUE(support::eventually([&] { return relay_->conns("host", pair).at(0)["ended"].get<bool>(); }));
    stop(*bridge);
    EXPECT_EQ(bridge->err(), "");
}

// The relay cuts the host's connection halfway through a frame: the bridge says so, dials
// again at once, and the phone's next session works; nothing of the cut connection is left.
TEST_F(RelayRun, ARelayThatCutsTheConnectionMidFrame) {
    configure_relay(relay_->url());
    const std::string device = pair_phone("phone1");
    const std::string pair = pair_of(device);
    ASSERT_EQ(pair.size(), 16u);
    auto bridge = run();
    ASSERT_TRUE(joined(pair));
    FakePhone phone(root_ / "scratch", FakePhone::from_state(state_path(), device));
    ASSERT_TRUE(phone.ok({{"do", "connect"}}));
    ASSERT_TRUE(phone.call({{"do", "handshake"}}).value("ok", false));
    const fs::path fds = "/proc/" + std::to_string(bridge->pid()) + "/fd";
    const auto descriptors = [&] { return std::distance(fs::directory_iterator(fds), fs::directory_iterator()); };
    const auto fds_before = descriptors();

    relay_->call({{"cmd", "cut"}, {"pair", pair}, {"role", "host"}});
    ASSERT_TRUE(out_has(*bridge, "relay " + pair + ": connection closed mid-frame")) << bridge->out() << bridge->err();
    // The next dial follows the bridge's first delay (1 s, at most 1.25 s with its jitter);
    // the limit leaves room for a loaded machine.
    ASSERT_TRUE(support::eventually([&] { return relay_->conns("host", pair).size() >= 2; }, 5s));
    EXPECT_TRUE(relay_->conns("host", pair).at(0)["ended"].get<bool>());

    ASSERT_TRUE(phone.ok({{"do", "drop"}}));
    FakePhone next(root_ / "scratch", FakePhone::from_state(state_path(), device));
    ASSERT_TRUE(next.ok({{"do", "connect"}}));
    EXPECT_TRUE(next.call({{"do", "handshake"}}).value("ok", false));
    // The cut connection's socket is closed: the bridge holds what it held before the cut.
    EXPECT_TRUE(support::eventually([&] { return descriptors() <= fds_before; })) << descriptors();
    stop(*bridge);
}

TEST_F(RelayRun, SettingsChangesRekeysAndUnusableSecrets) {
    configure_relay(relay_->url());
    const std::string a = pair_phone("a");
    const std::string b = pair_phone("b");
    auto bridge = run();
    ASSERT_TRUE(out_has(*bridge, "for 2 device(s)\n"));
    const std::string pair_a = pair_of(a);
    const std::string pair_b = pair_of(b);
    ASSERT_TRUE(joined(pair_a) && joined(pair_b));

    // An empty token changes nothing; a new one restarts both with one line.
    json s = state();
    s["settings"]["relay_token"] = "";
    support::write_file(state_path(), s.dump(2));
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(relay_->conns("host").size(), 2u);
    s["settings"]["relay_token"] = kToken;  // the same as before: still no change
    support::write_file(state_path(), s.dump(2));
    ASSERT_EQ(vesk({"relay", "configure", "--url", relay_->url() + "/v2"}).status, 0);
    ASSERT_TRUE(out_has(*bridge, "relay: the relay settings changed; dialling " + relay_->url() + "/v2 for 2 device(s)\n", 8s));
    ASSERT_TRUE(joined(pair_a, 2) && joined(pair_b, 2));
    EXPECT_EQ(bridge->out().find("newly paired"), std::string::npos);

    // A re-keyed device gets a new bridge under its new pair id.
    s = state();
    s["devices"][0]["root_secret"] = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    // A device whose secret is too short, and one whose secret is no base64, get no bridge.
    s["devices"].push_back({{"id", "short1"}, {"name", "x"}, {"root_secret", "AAAA"}, {"kind", "relay"},
                            {"created", 1}, {"expires", 4102444800}});
    s["devices"].push_back({{"id", "junk1"}, {"name", "y"}, {"root_secret", "A"}, {"kind", "relay"},
                            {"created", 1}, {"expires", 4102444800}});
    support::write_file(state_path(), s.dump(2));
    ASSERT_TRUE(out_has(*bridge, "relay: device " + a + " has a new pairing secret; restarting its bridge\n", 8s));
    const std::string new_pair = pair_of(a);
    EXPECT_NE(new_pair, pair_a);
    EXPECT_TRUE(joined(new_pair));
    ASSERT_TRUE(err_has(*bridge, "relay: device short1 cannot be served (pairing secret too short)\n", 8s)) << bridge->err();
    ASSERT_TRUE(err_has(*bridge, "relay: device junk1 cannot be served (root_secret: ", 8s)) << bridge->err();
    std::this_thread::sleep_for(6s);  // another pass says nothing more
    EXPECT_EQ(support::split_lines(bridge->err()).size(), 3u) << bridge->err();
    EXPECT_TRUE(bridge->running());
    // `relay status` keeps the whole list's error.
    EXPECT_EQ(vesk({"relay", "status"}).err, "vesk: root_secret: invalid input length 1\n");
    stop(*bridge);
}

TEST_F(RelayRun, ARejectedCredentialIsRecordedAndAnnouncedOnce) {
    configure_relay(relay_->url());
    pair_phone("a");
    pair_phone("b");
    relay_->call({{"cmd", "upgrade"}, {"mode", "403"}, {"count", 2}});
    auto bridge = run();
    const std::string announcement = "relay: " + relay_->url() +
                                     " rejected this host's relay credential (HTTP 403). Set the right one with "
                                     "`VESK_RELAY_TOKEN=<credential> vesk relay configure --url " +
                                     relay_->url() + "`; this bridge switches to it by itself. Retrying every 30 s until then.\n";
    ASSERT_TRUE(out_has(*bridge, announcement));
    ASSERT_TRUE(support::eventually([&] {
        return support::split(bridge->out(), '\n').size() >= 2 &&
               bridge->out().find("relay refused the upgrade: HTTP/1.1 403 Forbidden") != std::string::npos;
    }));
    std::this_thread::sleep_for(500ms);
    const std::string out = bridge->out();
    std::size_t refusals = 0;
    for (std::size_t at = 0; (at = out.find(": relay refused the upgrade: HTTP/1.1 403 Forbidden\n", at)) != std::string::npos; ++at) ++refusals;
    EXPECT_EQ(refusals, 2u) << out;
    EXPECT_EQ(out.find(announcement), out.rfind(announcement));

    const fs::path record = root_ / "cfg" / "tavro-mobile" / "relay-status.json";
    const std::string bytes = support::read_file(record);
    const json parsed = json::parse(bytes);
    EXPECT_EQ(bytes, "{\"credential_rejected\":{\"status\":403,\"url\":\"" + relay_->url() + "\",\"at\":" +
                         std::to_string(parsed["credential_rejected"]["at"].get<std::int64_t>()) + "}}\n");
    // relay status shows it, at a fixed time zone; at 0 is 1970.
    json fixed = parsed;
    fixed["credential_rejected"]["at"] = 86400 * 365;
    support::write_file(record, fixed.dump() + "\n");
    const RunOutcome status = vesk({"relay", "status"});
    EXPECT_NE(status.out.find("relay link:  the relay rejected this host's relay credential (HTTP 403) at 1971-01-01 00:00\n"
                              "              set the right one: VESK_RELAY_TOKEN=<credential> vesk relay configure --url " +
                              relay_->url() + "\n"),
              std::string::npos)
        << status.out;
    // The next accepted upgrade (after the 30 s wait) removes the record.
    EXPECT_TRUE(support::eventually([&] { return !fs::exists(record); }, 45s));
    stop(*bridge);
}

TEST_F(RelayRun, OnlyTheTestBuildTrustsTheTestAuthority) {
    configure_relay(relay_->url("wss", "localhost"));
    const std::string device = pair_phone("a");
    const std::string pair = pair_of(device);
    auto product = run();
    ASSERT_TRUE(out_has(*product, "relay " + pair + ": TLS handshake failed: certificate verify failed"));
    EXPECT_TRUE(relay_->conns("host").empty());
    stop(*product);

    // SSL_CERT_FILE changes nothing in either build.
    env_["SSL_CERT_FILE"] = (support::fixtures_dir() / "test-ca.pem").string();
    auto again = run();
    ASSERT_TRUE(out_has(*again, "relay " + pair + ": TLS handshake failed: certificate verify failed"));
    stop(*again);

    auto tested = run(VESK_TESTCA_BINARY);
    ASSERT_TRUE(joined(pair));
    stop(*tested);
}

TEST_F(RelayRun, RefusesToRunWithoutARelay) {
    const RunOutcome bare = vesk({"relay", "run"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.err,
              "no relay configured yet.\nUse the hosted relay: vesk relay configure --hosted\n"
              "or set up a free relay in your own Cloudflare account:\n  https://vesk.example/guides/cloudflare-relay\n"
              "or choose another way to connect (Tailscale or WireGuard, then `vesk pair`):\n  https://vesk.example/guides\n");
    configure_relay(relay_->url());
    json s = state();
    s["settings"]["relay_token"] = "";
    support::write_file(state_path(), s.dump(2));
    EXPECT_EQ(vesk({"relay", "run"}).status, 2);
}

}  // namespace
}  // namespace vesk
