// The API's annotation of tavro's agent list: generations, monotonic answers per pane and
// terminal, the stop gate's members on Claude panes, and the Stop hook check.
#include "agents/panestatus.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/stopgate.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using support::ScopedEnv;

std::string dumps(const Json& value) { return json_dumps(value, kJsonPythonDefault); }

class PaneStatusTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.made()); }
    // The list after one pass, as text.
    std::string pass(const std::string& list, SocketTime generation, Micros now = kNow) {
        Json agents = Json::parse(list);
        annotate_panes_agent_status(folder(), agents, generation, now, 120'000'000);
        return dumps(agents);
    }
    fs::path folder() const { return temp_.path(); }

    static constexpr Micros kNow = Micros{1'800'000'000} * 1'000'000;
    support::TempDir temp_{"vesk-panestatus"};
    ScopedEnv hook_{kClaudeHookInstalledEnv, "1"};
};

TEST_F(PaneStatusTest, GenerationWrittenOnObjectsOnly) {
    ScopedEnv off(kClaudeHookInstalledEnv, "0");
    const SocketTime big = (SocketTime{1} << 64) + 5;  // beyond 64 bits
    EXPECT_EQ(pass(R"([{"pane_id": "p1"}, {"tavro_generation": "old", "pane_id": "p2"}, 3, null])", big),
              R"([{"pane_id": "p1", "tavro_generation": "18446744073709551621"}, {"tavro_generation": "18446744073709551621", "pane_id": "p2"}, 3, null])");
    EXPECT_EQ(pass(R"([{"pane_id": "p3"}])", 0), R"([{"pane_id": "p3"}])");
    EXPECT_EQ(pass(R"({"pane_id": "p1"})", 9), R"({"pane_id": "p1"})");
    EXPECT_EQ(u128_decimal(0), "0");
    EXPECT_EQ(u128_decimal(1700000000123456700), "1700000000123456700");
}

TEST_F(PaneStatusTest, ClaudePaneFirstSeenIdle) {
    support::write_file(folder() / "p-p1.json",
                        R"({"agent":"claude","pane_id":"p1","terminal_id":"t1","state_change_seq":4,"received_at":5,"stop_id":"s-a","hook":{"background_tasks":[]}})");
    const std::string list =
        R"([{"pane_id": "p1", "agent": "claude", "terminal_id": "t1", "agent_status": "idle", "state_change_seq": 5}])";
    EXPECT_EQ(pass(list, 7),
              R"([{"pane_id": "p1", "agent": "claude", "terminal_id": "t1", "agent_status": "idle", "state_change_seq": 5, "background_native": true, "tavro_generation": "7"}])");
    // Other agents get no Claude members.
    EXPECT_EQ(pass(R"([{"pane_id": "p2", "agent": "codex", "agent_status": "idle"}])", 7),
              R"([{"pane_id": "p2", "agent": "codex", "agent_status": "idle", "tavro_generation": "7"}])");
}

TEST_F(PaneStatusTest, AnswersNeverStepBack) {
    ScopedEnv off(kClaudeHookInstalledEnv, "0");
    const std::string newer = pass(R"([{"pane_id": "p1", "terminal_id": "t1", "agent_status": "working", "state_change_seq": 9}])", 7);
    // A smaller sequence number at the same generation: the earlier object, byte for byte.
    EXPECT_EQ(pass(R"([{"pane_id": "p1", "terminal_id": "t1", "agent_status": "idle", "state_change_seq": 8}])", 7), newer);
    // An older generation as well.
    EXPECT_EQ(pass(R"([{"pane_id": "p1", "terminal_id": "t1", "agent_status": "idle", "state_change_seq": 20}])", 6), newer);
    // A newer generation starts afresh: its objects pass, and the old ones are never sent again.
    const std::string fresh = pass(R"([{"pane_id": "p1", "terminal_id": "t2", "agent_status": "idle", "state_change_seq": 1}])", 8);
    EXPECT_NE(fresh.find(R"("state_change_seq": 1)"), std::string::npos);
    EXPECT_EQ(pass(R"([{"pane_id": "p1", "terminal_id": "t1", "agent_status": "busy", "state_change_seq": 30}])", 7), fresh);
}

TEST_F(PaneStatusTest, EarlierTerminalOfAPaneIsAnsweredFromThePaneTable) {
    ScopedEnv off(kClaudeHookInstalledEnv, "0");
    std::string last;
    for (int i = 0; i < 10; ++i) {
        last = pass(R"([{"pane_id": "p1", "terminal_id": "t)" + std::to_string(i) + R"("}])", 7);
    }
    // t3 is still in the history of eight: stale. t1 has dropped out of it: passed on.
    EXPECT_EQ(pass(R"([{"pane_id": "p1", "terminal_id": "t3", "x": 1}])", 7), last);
    EXPECT_EQ(pass(R"([{"pane_id": "p1", "terminal_id": "t1", "x": 2}])", 7),
              R"([{"pane_id": "p1", "terminal_id": "t1", "x": 2, "tavro_generation": "7"}])");
}

TEST_F(PaneStatusTest, StopReleasedByTheWatcherShowsLate) {
    // The watcher holds the stop and releases it after its window.
    support::write_file(folder() / "p-p1.json",
                        R"({"agent":"claude","pane_id":"p1","terminal_id":"","state_change_seq":2,"received_at":1002000000,"stop_id":"st1","hook":{"background_tasks":[{"type":"teammate"}]}})");
    StopGateState watcher = new_stop_gate_state(Micros{1000} * 1'000'000, Micros{60} * 1'000'000, false);
    StopGateInput in;
    in.pane_id = "p1";
    in.agent = "claude";
    in.hook_ok = true;
    in.from_watcher = true;
    in.agent_status = "working";
    in.state_change_seq = 1;
    in.now = Micros{1001} * 1'000'000;
    stop_gate_decide(watcher, folder(), in);
    in.agent_status = "idle";
    in.state_change_seq = 2;
    in.now = Micros{1003} * 1'000'000;
    stop_gate_decide(watcher, folder(), in);
    in.now = Micros{1070} * 1'000'000;
    ASSERT_TRUE(stop_gate_decide(watcher, folder(), in).notify);

    const std::string list = R"([{"pane_id": "p1", "agent": "Claude", "agent_status": "idle", "state_change_seq": 2}])";
    EXPECT_EQ(pass(list, 7, Micros{1071} * 1'000'000),
              R"([{"pane_id": "p1", "agent": "Claude", "agent_status": "idle", "state_change_seq": 2, "background_native": true, "tavro_generation": "7", "background_stop": "st1-late", "background_tasks": 0}])");
}

TEST_F(PaneStatusTest, HeldStopShowsItsWorkInFlight) {
    const std::string working = R"([{"pane_id": "p1", "agent": "claude", "agent_status": "working", "state_change_seq": 1}])";
    pass(working, 7);
    support::write_file(folder() / "p-p1.json",
                        R"({"agent":"claude","pane_id":"p1","terminal_id":"","state_change_seq":2,"received_at":5,"stop_id":"st2","teammates_working":1,"hook":{"background_tasks":[{"type":"teammate"},{"type":"bash"}]}})");
    const std::string idle = R"([{"pane_id": "p1", "agent": "claude", "agent_status": "idle", "state_change_seq": 2}])";
    EXPECT_EQ(pass(idle, 7),
              R"([{"pane_id": "p1", "agent": "claude", "agent_status": "idle", "state_change_seq": 2, "background_native": true, "tavro_generation": "7", "background_stop": "st2", "background_tasks": 2}])");
}

TEST_F(PaneStatusTest, StopHookInstalled) {
    const fs::path config = temp_.path() / "claude";
    fs::create_directories(config);
    ScopedEnv dir(kClaudeConfigDirEnv, config.string());
    ASSERT_EQ(::mkfifo((config / "settings.json").c_str(), 0600), 0);
    {
        ScopedEnv yes(kClaudeHookInstalledEnv, "Yes");  // decides without opening the FIFO
        EXPECT_TRUE(claude_hook_installed());
    }
    ScopedEnv off(kClaudeHookInstalledEnv, "off");
    EXPECT_FALSE(claude_hook_installed());  // the FIFO is refused at once
    fs::remove(config / "settings.json");
    support::write_file(config / "settings.json",
                        R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "vesk stop-snapshot --agent claude"}]}]}})");
    EXPECT_TRUE(claude_hook_installed());
    std::string big(kClaudeSettingsMaxBytes + 1, ' ');
    big.replace(0, 60, R"({"command": "vesk stop-snapshot --agent claude"}            )");
    support::write_file(config / "settings.json", big);
    EXPECT_FALSE(claude_hook_installed());

    const std::pair<const char*, bool> documents[] = {
        {R"({"x": [1, [{"y": {"command": "claude --agent x stop-snapshot"}}]]})", true},
        {R"({"command": "vesk stop-snapshot claude"})", false},
        {R"({"command": ["vesk stop-snapshot --agent claude"]})", false},
        {R"({"command": "vesk stop-snapshot --agent Claude"})", false},
        {R"("vesk stop-snapshot --agent claude")", false},
    };
    for (const auto& [text, found] : documents) EXPECT_EQ(find_stop_hook_command(Json::parse(text)), found) << text;
}

}  // namespace
}  // namespace vesk
