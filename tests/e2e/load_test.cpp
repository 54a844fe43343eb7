// The gateway under load, as one user's phones and a crowd of idle or rude peers meet it: a
// real `vesk serve` over TLS with the fake tavro and a real `vesk relay run` with the test relay,
// driven by tests/support/load_clients.py. 100 shell terminals typed into every 100 ms (one
// phone stops reading for 10 s), 28 keep-alive API clients, 1,000 silent TCP peers in bursts of
// 50, 10 connect-and-reset peers a second, and 8 phones through the relay, each with a shell
// and a long-poll. Nothing may be lost, and after the load the gateway must be back where it
// was: descriptors, threads, children, memory; twice over, then a clean exit.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "support/child_run.h"
#include "support/pairing.h"
#include "support/proc.h"
#include "support/relay_fakes.h"
#include "support/relay_run_fixture.h"
#include "support/serve_process.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kRelayToken = "e2e-load-token";
constexpr int kRelayPhones = 8;
constexpr int kLoadSeconds = 60;
constexpr int kWarmupSeconds = 5;
constexpr int kRestSeconds = 20;
constexpr int kRounds = 2;                              // the second proves nothing piles up
constexpr auto kDriverLimit = std::chrono::seconds(1000);  // the whole run, with margins
constexpr long kDescriptorMargin = 5;
constexpr long kThreadMargin = 5;
constexpr long kResidentMargin = 50L * 1024 * 1024;       // bytes, after a round
constexpr long kSecondRoundMargin = 10L * 1024 * 1024;    // bytes, the second round over the first
constexpr double kNewClientPatience = 5.0;                // seconds: "at once", with margin
// Whether the resident memory after each round is held to the margins above: in a build
// without the sanitizers. Under them the gateway's resident memory (its shadow left out) swings
// by 30 to 55 MB a round with the sanitizer's allocator, while its descriptors, threads and
// children come back to the baseline and the leak checker finds nothing at exit; there the
// figures are printed, not checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCheckResidentMemory = false;
#else
constexpr bool kCheckResidentMemory = true;
#endif

// The sanitizer's allocator keeps freed blocks in a quarantine (256 MiB by default), which
// would count as the gateway's memory; a small one still catches a use after free. Nor does it
// keep the stack of every allocation: their store only grows, with every new way of reaching
// an allocation, and would read as memory that the rounds leave behind.
constexpr const char* kAsanOptions =
    "quarantine_size_mb=8:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=100:"
    "malloc_context_size=0";

class LoadRun : public support::RelayRunFixture {
protected:
    LoadRun() : RelayRunFixture("vesk-e2e-load", kRelayToken) {}

    void SetUp() override {
        RelayRunFixture::SetUp();
        if (HasFatalFailure()) return;
        env_["SHELL"] = "/bin/sh";
        env_["COMSPEC"] = "/bin/sh";
        env_["ASAN_OPTIONS"] = kAsanOptions;
        env_["VESK_TAVRO_PATH"] = testing::FakeTavro::program();
        env_["FAKE_TAVRO_LOG"] = fake_.log_path();
        env_["FAKE_TAVRO_SCENARIO"] = fake_.scenario_path();
    }

    // Every `pane send-keys` argument list in the fake tavro's log: the key after "--".
    std::vector<std::string> keys_sent_to_tavro() {
        std::vector<std::string> keys;
        for (const auto& call : fake_.calls()) {
            if (call.size() == 5 && call[0] == "pane" && call[1] == "send-keys" && call[3] == "--") keys.push_back(call[4]);
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    testing::FakeTavro fake_;
};

// The devices and settings of state.json, without the times a request may move.
json lasting_state(const fs::path& path) {
    json state = json::parse(support::read_file(path));
    for (auto& device : state["devices"]) device.erase("last_seen");
    return json{{"devices", state["devices"]}, {"settings", state["settings"]}};
}

std::string problems_of(const json& group) {
    return group.contains("problems") ? group["problems"].dump(1) : "";
}

TEST_F(LoadRun, NothingLostAndNothingLeftBehind) {
    ASSERT_NO_FATAL_FAILURE(configure_relay(relay_->url()));
    std::vector<std::string> phone_devices;
    for (int i = 0; i < kRelayPhones; ++i) phone_devices.push_back(pair_phone("phone" + std::to_string(i)));

    support::ServeProcess serve(vesk_, root_, {}, false, {{"SHELL", "/bin/sh"}, {"COMSPEC", "/bin/sh"},
                                                         {"ASAN_OPTIONS", kAsanOptions},
                                                         {"VESK_TAVRO_PATH", env_["VESK_TAVRO_PATH"]},
                                                         {"FAKE_TAVRO_LOG", fake_.log_path()},
                                                         {"FAKE_TAVRO_SCENARIO", fake_.scenario_path()}});
    ASSERT_TRUE(serve.wait_listening()) << serve.child().out() << serve.child().err();
    const std::string code = support::new_pairing_code(vesk_, root_, {"--direct", "--port", std::to_string(serve.port())});
    ASSERT_EQ(code.size(), 8u);
    const auto paired = support::redeem_pairing_code(serve.port(), code, "load phone", true);
    ASSERT_FALSE(paired.token.empty());

    support::ChildRun bridge(vesk_, {"relay", "run"}, env_, root_ / "scratch", "relay-run");
    ASSERT_TRUE(support::eventually([&] { return relay_->conns("host").size() >= kRelayPhones; }, 60s))
        << bridge.out() << bridge.err();
    const json state_before = lasting_state(state_path());

    json config = {{"port", serve.port()},
                   {"token", paired.token},
                   {"seconds", kLoadSeconds},
                   {"warmup_seconds", kWarmupSeconds},
                   {"rest_seconds", kRestSeconds},
                   {"rounds", kRounds},
                   {"terminals", 100},
                   {"warmup_terminals", 10},
                   {"api_clients", 28},
                   {"silent", 1000},
                   {"silent_batch", 50},
                   {"resets_per_second", 10},
                   {"serve_pid", serve.child().pid()},
                   {"relay_pid", bridge.pid()},
                   {"scratch", (root_ / "scratch").string()},
                   {"phones", json::array()}};
    for (int i = 0; i < kRelayPhones; ++i) {
        config["phones"].push_back({{"state", state_path().string()},
                                    {"device", phone_devices[i]},
                                    {"log", (root_ / "scratch" / ("phone" + std::to_string(i) + ".err")).string()}});
    }
    const fs::path config_path = root_ / "scratch" / "load.json";
    support::write_file(config_path, config.dump());
    const auto driven = support::run_to_end(
        "/usr/bin/python3", {(fs::path(VESK_SOURCE_DIR) / "tests" / "support" / "load_clients.py").string(), "run",
                             config_path.string()},
        support::fake_env(), root_ / "scratch", "driver", kDriverLimit);
    ASSERT_EQ(driven.status, 0) << driven.err << "\n" << serve.child().out();
    const json report = json::parse(driven.out);

    // Nothing lost, in the warm-up and in every round.
    std::vector<json> rounds{report["warmup"]};
    for (const auto& r : report["rounds"]) rounds.push_back(r);
    std::vector<std::string> keys;
    for (std::size_t n = 0; n < rounds.size(); ++n) {
        const json& r = rounds[n];
        SCOPED_TRACE("round " + std::to_string(n) + " (0: the warm-up)");
        EXPECT_TRUE(r["terminals"]["problems"].empty()) << problems_of(r["terminals"]);
        EXPECT_GT(r["terminals"].value("markers", 0), 0);
        EXPECT_TRUE(r["api"]["problems"].empty()) << problems_of(r["api"]);
        // A client whose idle connection was closed before its first request asks again;
        // nothing else may cost a client its connection.
        EXPECT_EQ(r["api"].value("reconnects", -1), r["api"].value("idle_closed", 0)) << r["api"].dump();
        EXPECT_GT(r["api"].value("requests", 0), 0);
        for (const auto& k : r["api"]["keys"]) keys.push_back(k);
        ASSERT_EQ(r["phones"].size(), static_cast<std::size_t>(kRelayPhones));
        for (const auto& phone : r["phones"]) {
            EXPECT_TRUE(phone["problems"].empty()) << phone.dump();
            EXPECT_GT(phone.value("longpolls", 0), 0) << phone.dump();
        }
        if (n == 0) continue;
        const json& silent = r["silent"];
        EXPECT_EQ(silent.value("started", 0), 1000) << silent.dump();
        EXPECT_EQ(silent.value("closed", 0), 1000) << "every silent peer is closed by the gateway: " << silent.dump();
        EXPECT_EQ(silent.value("refused", -1), 0) << silent.dump();
        EXPECT_EQ(silent.value("reset_refused", -1), 0) << silent.dump();
        EXPECT_GT(silent.value("resets", 0), (kLoadSeconds - 5) * 10 / 2) << silent.dump();
        EXPECT_EQ(r["new_client"].value("status", ""), "200") << r["new_client"].dump();
        EXPECT_LT(r["new_client"].value("seconds", 1e9), kNewClientPatience) << r["new_client"].dump();
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys_sent_to_tavro(), keys) << "each /api/keys call reaches tavro exactly once";
    EXPECT_EQ(lasting_state(state_path()), state_before);

    // Nothing left behind: each round ends where the baseline stood.
    const json& base = report["baseline"];
    for (std::size_t n = 0; n < report["rounds"].size(); ++n) {
        const json& after = report["rounds"][n]["after"];
        SCOPED_TRACE("after round " + std::to_string(n + 1));
        for (const char* who : {"serve", "relay"}) {
            SCOPED_TRACE(who);
            EXPECT_LE(after[who]["fds"].get<long>(), base[who]["fds"].get<long>() + kDescriptorMargin);
            EXPECT_LE(after[who]["threads"].get<long>(), base[who]["threads"].get<long>() + kThreadMargin);
            EXPECT_TRUE(after[who]["children"].empty()) << after[who].dump();
            if (kCheckResidentMemory) {
                EXPECT_LE(after[who]["rss"].get<long>(), base[who]["rss"].get<long>() + kResidentMargin)
                    << "baseline " << base[who]["rss"] << ", now " << after[who]["rss"];
            }
        }
        if (kCheckResidentMemory && n > 0) {
            const json& first = report["rounds"][0]["after"];
            EXPECT_LE(after["serve"]["rss"].get<long>(), first["serve"]["rss"].get<long>() + kSecondRoundMargin);
            EXPECT_LE(after["relay"]["rss"].get<long>(), first["relay"]["rss"].get<long>() + kSecondRoundMargin);
        }
    }
    for (const auto& r : report["rounds"]) {
        std::printf("round: %d requests (%.0f/s), %d markers; after: %s\n", r["api"].value("requests", 0),
                    r["api"].value("rps", 0.0), r["terminals"].value("markers", 0), r["after"].dump().c_str());
    }
    std::printf("baseline: %s\n", base.dump().c_str());

    // A clean exit of both, with no leak report from the sanitizer.
    serve.child().signal(SIGINT);
    bridge.signal(SIGINT);
    EXPECT_EQ(serve.child().wait_exit(30s), std::optional<int>(0)) << serve.child().err();
    EXPECT_EQ(bridge.wait_exit(30s), std::optional<int>(0)) << bridge.err();
    EXPECT_EQ(serve.child().err().find("LeakSanitizer"), std::string::npos) << serve.child().err();
    EXPECT_EQ(bridge.err().find("LeakSanitizer"), std::string::npos) << bridge.err();
}

}  // namespace
}  // namespace vesk
