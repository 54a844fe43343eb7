// The agent watcher inside a real `vesk serve --host 127.0.0.1` (the build that trusts the
// test authority): the fake tavro's agent list, a phone paired and registered with the test
// push service, and the notifications the service opens.
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "support/push_gateway.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The watcher reads the device list every 5 s and rounds every 5 s without an event stream.
constexpr auto kWatcherWait = std::chrono::seconds(40);

class WatcherE2E : public support::PushGatewayTest {
protected:
    WatcherE2E() : PushGatewayTest("vesk-e2e-watcher") {}

    void start(std::map<std::string, std::string> more = {}) {
        std::map<std::string, std::string> env{{"VESK_TAVRO_PATH", testing::FakeTavro::program()},
                                               {"FAKE_TAVRO_SCENARIO", tavro_.scenario_path()},
                                               {"FAKE_TAVRO_LOG", tavro_.log_path()},
                                               {"VESK_STOP_SNAPSHOT_DIR", (temp_.path() / "snapshots").string()}};
        env.insert(more.begin(), more.end());
        PushGatewayTest::start(VESK_TESTCA_BINARY, env);
    }
    // tavro's answer to `agent list`: panes p1 to p<panes>, all with this agent and status.
    static ordered_json agents(const std::string& status, const std::string& agent = "codex", int panes = 1) {
        ordered_json list = ordered_json::array();
        for (int i = 1; i <= panes; ++i) {
            list.push_back({{"pane_id", "p" + std::to_string(i)}, {"agent", agent}, {"agent_status", status},
                            {"cwd", "/home/u/proj/"}, {"terminal_title", "tests pass"}});
        }
        return {{"json", {{"result", {{"agents", list}}}}}};
    }
    void list(const std::string& status, const std::string& agent = "codex", int panes = 1) {
        tavro_.script({{"agent list", agents(status, agent, panes)}});
    }
    int calls_of(const std::string& first, const std::string& second) const {
        int n = 0;
        for (const auto& call : tavro_.calls()) n += call.size() >= 2 && call[0] == first && call[1] == second;
        return n;
    }
    int agent_list_calls() const { return calls_of("agent", "list"); }
    std::string file_in_temp(const std::string& name) const { return (temp_.path() / name).string(); }
    void touch(const std::string& name) const { support::write_file(temp_.path() / name, ""); }
    // Serves tavro's event stream on the socket the gateway follows (VESK_TAVRO_SOCKET).
    void start_events(const ordered_json& scenario) {
        support::write_file(temp_.path() / "events.json", scenario.dump());
        events_ = std::make_unique<support::ChildRun>(
            testing::FakeTavro::program(),
            std::vector<std::string>{"--fake-serve-events", "--socket", events_socket(), "--scenario",
                                     file_in_temp("events.json"), "--ready", file_in_temp("events.ready")},
            support::private_home_env(home()), temp_.path(), "events");
        ASSERT_TRUE(eventually([&] { return fs::exists(file_in_temp("events.ready")); }));
    }
    std::string events_socket() const { return file_in_temp("events.sock"); }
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

    testing::FakeTavro tavro_;
    std::unique_ptr<support::ChildRun> events_;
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

// Wake-ups from the event stream while a round runs fold into exactly one more round. Each
// round's `agent list` is held by the test until it lets it answer, and the stream's events
// are sent when the test says.
TEST_F(WatcherE2E, WakeUpsDuringARoundGiveOneMoreRound) {
    const ordered_json confirm = {{"id", "vesk-events"}, {"result", {{"type", "subscription_started"}}}};
    auto event = [](const char* name) { return ordered_json{{"event", {{"event", name}, {"pane_id", "p1"}}}}; };
    auto wait_for = [&](const char* name) { return ordered_json{{"wait_file", file_in_temp(name)}}; };
    // The second event ends the subscription (the pane list changed): the renewal's `api
    // snapshot` call shows that both were read. The renewal is never confirmed.
    ASSERT_NO_FATAL_FAILURE(start_events(
        {{"connections",
          ordered_json::array({{{"reply", confirm},
                                {"steps", ordered_json::array({wait_for("wake-1"), event("pane.agent_status_changed"),
                                                               wait_for("wake-2"), event("pane.agent_status_changed"),
                                                               event("pane.created")})},
                                {"end", "silent"}},
                               {{"end", "silent"}}})},
         {"after", "silent"}}));
    ordered_json answers = ordered_json::array({agents("working"), agents("working")});
    for (const char* release : {"release-3", "release-4"}) {
        ordered_json held = agents("working");
        held["wait_file"] = file_in_temp(release);
        answers.push_back(held);
    }
    answers.push_back(agents("working"));
    tavro_.script({{"agent list", answers}});
    ASSERT_NO_FATAL_FAILURE(start({{"VESK_TAVRO_SOCKET", events_socket()}}));
    ASSERT_NO_FATAL_FAILURE(register_push());

    // The first round, then the one the confirmed subscription asks for.
    ASSERT_TRUE(serve_->child().wait_for_output("agent events: subscribed to 0 pane(s)", std::chrono::milliseconds(40'000)))
        << serve_->child().out();
    ASSERT_TRUE(eventually([&] { return agent_list_calls() >= 2; })) << serve_->child().out();
    touch("wake-1");
    ASSERT_TRUE(eventually([&] { return agent_list_calls() >= 3; })) << serve_->child().out();
    // Round three waits in `agent list` while two more wake-ups come.
    touch("wake-2");
    ASSERT_TRUE(eventually([&] { return calls_of("api", "snapshot") >= 2; })) << serve_->child().out();
    EXPECT_EQ(agent_list_calls(), 3);
    touch("release-3");
    ASSERT_TRUE(eventually([&] { return agent_list_calls() >= 4; })) << serve_->child().out();
    touch("release-4");
    // Nothing else wakes the watcher, and its next round on the clock is 30 s away.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(agent_list_calls(), 4);
}

// Six panes finishing in one round: a device gets the first four.
TEST_F(WatcherE2E, SixFinishedPanesSendFourEventsADevice) {
    list("working", "codex", 6);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(register_push());
    ASSERT_TRUE(eventually([&] { return agent_list_calls() >= 1; })) << serve_->child().out();
    list("idle", "codex", 6);
    ASSERT_TRUE(serve_->child().wait_for_output("push: sent done for p4 (codex) to device " + device_,
                                                std::chrono::milliseconds(40'000)))
        << serve_->child().out();
    const int rounds = agent_list_calls();
    ASSERT_TRUE(eventually([&] { return agent_list_calls() >= rounds + 2; }));
    std::set<std::string> panes;
    for (const auto& request : push_->requests()) {
        panes.insert(ordered_json::parse(std::string(request["opened"]))["pane"].get<std::string>());
    }
    EXPECT_EQ(panes, (std::set<std::string>{"p1", "p2", "p3", "p4"}));
    EXPECT_EQ(push_->requests().size(), 4u);
    EXPECT_EQ(serve_->child().out().find("push: sent done for p5"), std::string::npos);
}

}  // namespace
}  // namespace vesk
