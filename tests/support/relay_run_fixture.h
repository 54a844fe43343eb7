// A private home with the test relay and `vesk` under a path of the test's own (a hard link,
// no copy), so the service tests' search for left-over bridges, which may run beside these,
// never sees ours; `vesk(...)` runs a command there to its end, and the steps every relay test
// takes first (configure the relay, pair phones, confirm a phone's channel) are here too.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_run.h"
#include "support/proc.h"
#include "support/relay_fakes.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk::support {

class RelayRunFixture : public ::testing::Test {
protected:
    RelayRunFixture(const char* temp_name, const char* relay_token)
        : temp_(temp_name), root_(temp_.path()), relay_token_(relay_token) {}

    void SetUp() override {
        namespace fs = std::filesystem;
        ASSERT_TRUE(temp_.made());
        env_ = private_home_env(root_);
        fs::create_directories(root_ / "scratch");
        fs::create_directories(root_ / "prog");
        vesk_ = (root_ / "prog" / "vesk").string();
        std::error_code linked;
        fs::create_hard_link(VESK_BINARY, vesk_, linked);
        if (linked) fs::copy_file(VESK_BINARY, vesk_);
        relay_ = std::make_unique<FakeRelay>(root_ / "scratch", relay_token_);
    }

    std::filesystem::path state_path() const { return root_ / "cfg" / "tavro-mobile" / "state.json"; }

    RunOutcome vesk(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
        auto env = env_;
        for (auto& [k, v] : extra) env[k] = v;
        return run_to_end(vesk_, args, env, root_ / "scratch", "cmd" + std::to_string(runs_++),
                          std::chrono::seconds(60));
    }

    // The relay at `url` configured with this test's token, and public_host preset, so that
    // pairing never looks for a host address.
    void configure_relay(const std::string& url) {
        const RunOutcome r = vesk({"relay", "configure", "--url", url}, {{"VESK_RELAY_TOKEN", relay_token_}});
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json s = nlohmann::json::parse(read_file(state_path()));
        s["settings"]["public_host"] = "127.0.0.1";
        write_file(state_path(), s.dump(2));
    }

    // A relay device paired through `vesk pair`: its id.
    std::string pair_phone(const std::string& label) {
        const RunOutcome r = vesk({"pair", "--label", label, "--ascii"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const nlohmann::json devices = nlohmann::json::parse(read_file(state_path()))["devices"];
        return devices.empty() ? std::string() : devices.back().value("id", "");
    }

    // Once the bridge has joined the phone's pair: the phone connects, completes its handshake
    // and from then on opens the frames it gets.
    void confirm_channel(FakePhone& phone) {
        ASSERT_TRUE(eventually([&] { return !relay_->conns("host", phone.pair()).empty(); }, std::chrono::seconds(20)));
        ASSERT_TRUE(phone.ok({{"do", "connect"}}));
        ASSERT_TRUE(phone.call({{"do", "handshake"}}).value("ok", false));
        ASSERT_TRUE(phone.ok({{"do", "auto"}}));
    }

    TempDir temp_;
    std::filesystem::path root_;
    const char* relay_token_;
    std::map<std::string, std::string> env_;
    std::string vesk_;
    std::unique_ptr<FakeRelay> relay_;
    int runs_ = 0;
};

}  // namespace vesk::support
