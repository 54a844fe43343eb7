// The agent watcher inside a real `vesk serve --host 127.0.0.1` (the build that trusts the
// test authority): the fake tavro's agent list, a phone paired and registered with the test
// push service, and the notifications the service opens.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "support/api_call.h"
#include "support/https_fakes.h"
#include "support/pairing.h"
#include "support/serve_process.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::string kKey = "KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio";  // 32 bytes of '*'
const std::string kRegistration = "reg_0123456789abcdef";
const std::string kSecret = "secret_secret_secret_secret_secret_0123";
// The watcher reads the device list every 5 s and rounds every 5 s without an event stream.
constexpr auto kWatcherWait = std::chrono::seconds(40);

class WatcherE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        fs::create_directories(home() / "bin");
        push_ = std::make_unique<support::FakePush>(temp_.path());
        push_->key(kRegistration, kKey);
    }
    void TearDown() override {
        if (!serve_) return;
        serve_->child().signal(SIGINT);
        EXPECT_EQ(serve_->child().wait_exit(), 0) << serve_->child().err();
    }
    fs::path home() const { return temp_.path() / "home"; }
    void start(std::map<std::string, std::string> more = {}) {
        std::map<std::string, std::string> env{{"COMPUTERNAME", "E2EHOST.lan"},
                                               {"VESK_TAVRO_PATH", testing::FakeTavro::program()},
                                               {"FAKE_TAVRO_SCENARIO", tavro_.scenario_path()},
                                               {"FAKE_TAVRO_LOG", tavro_.log_path()},
                                               {"VESK_STOP_SNAPSHOT_DIR", (temp_.path() / "snapshots").string()}};
        env.insert(more.begin(), more.end());
        serve_ = std::make_unique<support::ServeProcess>(VESK_TESTCA_BINARY, home(), std::vector<std::string>{"--insecure"},
                                                         false, env);
        ASSERT_TRUE(serve_->wait_listening()) << serve_->child().err();
        const auto paired = support::pair_device(VESK_TESTCA_BINARY, home(), serve_->port());
        ASSERT_FALSE(paired.token.empty());
        token_ = paired.token;
        device_ = paired.device;
    }
    void register_push() {
        const nlohmann::json body = {{"url", push_->url()}, {"id", kRegistration}, {"secret", kSecret},
                                     {"key", kKey}, {"host", ""}};
        ASSERT_EQ(support::api_call(serve_->port(), token_, "POST /api/push/register", body.dump()).status, 200);
    }
    void list(const std::string& status, const std::string& agent = "codex") {
        tavro_.script({{"agent list",
                        {{"json", {{"result", {{"agents", ordered_json::array({{{"pane_id", "p1"}, {"agent", agent},
                                                                               {"agent_status", status},
                                                                               {"cwd", "/home/u/proj/"},
                                                                               {"terminal_title", "tests pass"}}})}}}}}}}});
    }
    int agent_list_calls() const {
        int n = 0;
        for (const auto& call : tavro_.calls()) n += call.size() >= 2 && call[0] == "agent" && call[1] == "list";
        return n;
    }
    // Runs `vesk stop-snapshot` as Claude's Stop hook in pane p1 with this hook input.
    void stop_hook(const std::string& input) {
        auto env = support::private_home_env(home());
        env["TAVRO_PANE_ID"] = "p1";
        env["VESK_STOP_SNAPSHOT_DIR"] = (temp_.path() / "snapshots").string();
        support::write_file(temp_.path() / "hook-input.json", input);
        const auto run = support::run_to_end("/bin/sh", {"-c", std::string(VESK_BINARY) + " stop-snapshot < '" +
                                                                   (temp_.path() / "hook-input.json").string() + "'"},
                                             env, temp_.path(), "hook");
        ASSERT_EQ(run.status, 0) << run.err;
    }
    template <class F>
    static bool eventually(F done, std::chrono::seconds limit = kWatcherWait) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    support::TempDir temp_{"vesk-e2e-watcher"};
    testing::FakeTavro tavro_;
    std::unique_ptr<support::FakePush> push_;
    std::unique_ptr<support::ServeProcess> serve_;
    std::string token_;
    std::string device_;
};

TEST_F(WatcherE2E, NothingRunsWithoutAPushDevice) {
    list("working");
    ASSERT_NO_FATAL_FAILURE(start());
    // Two of the watcher's device-list readings pass.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    for (const auto& call : tavro_.calls()) {
        const std::string words = call.size() >= 2 ? call[0] + " " + call[1] : "";
        EXPECT_TRUE(words != "agent list" && words != "api snapshot" && words != "workspace list") << words;
    }
    EXPECT_TRUE(push_->requests().empty());
}

TEST_F(WatcherE2E, AFinishedAgentIsPushedOnce) {
    list("working");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(register_push());
    // The first round after registering is the baseline: it never notifies.
    ASSERT_TRUE(eventually([&] { return agent_list_calls() >= 1; })) << serve_->child().out();
    list("idle");
    const std::string line = "push: sent done for p1 (codex) to device " + device_;
    ASSERT_TRUE(serve_->child().wait_for_output(line, std::chrono::milliseconds(40'000))) << serve_->child().out();
    const auto seen = push_->requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto payload = ordered_json::parse(std::string(seen[0]["opened"]));
    EXPECT_EQ(payload["h"], "E2EHOST");
    EXPECT_EQ(payload["p"], "proj");
    EXPECT_EQ(payload["a"], "codex");
    EXPECT_EQ(payload["k"], "done");
    EXPECT_EQ(payload["m"], "tests pass");
    EXPECT_EQ(payload["pane"], "p1");
    // Later rounds with the pane still idle send nothing more.
    const int rounds = agent_list_calls();
    ASSERT_TRUE(eventually([&] { return agent_list_calls() >= rounds + 2; }));
    EXPECT_EQ(push_->requests().size(), 1u);
}

TEST_F(WatcherE2E, ClaudeStopsAreJudgedByTheirSnapshots) {
    list("working", "claude");
    ASSERT_NO_FATAL_FAILURE(start({{"VESK_CLAUDE_HOOK_INSTALLED", "1"}, {"VESK_CLAUDE_LATE_FINAL_MIN", "1"}}));
    ASSERT_NO_FATAL_FAILURE(register_push());
    ASSERT_TRUE(eventually([&] { return agent_list_calls() >= 1; })) << serve_->child().out();

    // A settled stop: final, notified.
    ASSERT_NO_FATAL_FAILURE(stop_hook(R"({"session_id": "s1", "background_tasks": []})"));
    list("idle", "claude");
    ASSERT_TRUE(serve_->child().wait_for_output("claude stop p1: final, notifying: no background tasks\n",
                                                std::chrono::milliseconds(40'000)))
        << serve_->child().out();
    ASSERT_TRUE(serve_->child().wait_for_output("push: sent done for p1 (claude) to device " + device_,
                                                std::chrono::milliseconds(20'000)));

    // A new turn ends with a team member still working: held, then cancelled by the next turn.
    list("working", "claude");
    const int rounds = agent_list_calls();
    ASSERT_TRUE(eventually([&] { return agent_list_calls() >= rounds + 2; }));
    const fs::path subagents = temp_.path() / "t" / "subagents";
    fs::create_directories(subagents);
    support::write_file(subagents / "a.jsonl", R"({"type":"user"})" "\n");
    support::write_file(subagents / "a.meta.json", R"({"taskKind":"teammate"})");
    ASSERT_NO_FATAL_FAILURE(stop_hook(R"({"session_id": "s1", "transcript_path": ")" + (temp_.path() / "t.jsonl").string() +
                                      R"(", "background_tasks": [{"id": "b1", "type": "teammate", "status": "running"}]})"));
    list("idle", "claude");
    ASSERT_TRUE(serve_->child().wait_for_output(
        "claude stop p1: held, 1 in flight: 1 teammate (1 working); notifying if still idle after 1 min\n",
        std::chrono::milliseconds(40'000)))
        << serve_->child().out();
    list("working", "claude");
    ASSERT_TRUE(serve_->child().wait_for_output(
        "claude stop p1: held stop cancelled: the agent started another turn\n", std::chrono::milliseconds(40'000)))
        << serve_->child().out();
    EXPECT_EQ(push_->requests().size(), 1u);
}

}  // namespace
}  // namespace vesk
