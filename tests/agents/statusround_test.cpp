// Status rounds over the fake tavro's agent lists: which panes became blocked or finished,
// round by round, and the stop gate's lines for Claude panes.
#include "agents/statusround.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/panestatus.h"
#include "fakes/fake_tavro.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "tavro/locator.h"

namespace vesk {
namespace {

using nlohmann::ordered_json;

class StatusRoundTest : public support::PrivateHomeRuntimeTest {
protected:
    StatusRoundTest() : PrivateHomeRuntimeTest("vesk-round") {}
    void SetUp() override {
        PrivateHomeRuntimeTest::SetUp();
        snapshots_ = std::make_unique<support::ScopedEnv>(kStopSnapshotDirEnv, (dir_ / "snapshots").string());
        watcher_ = new_agent_watcher(tavro_watch_source(TavroLocator::with_path(testing::FakeTavro::program())),
                                     [this](std::string_view line) {
                                         std::lock_guard guard(lines_lock_);
                                         lines_.emplace_back(line);
                                     });
    }

    // One round over this agent list; the groups as "blocked:p1,p2 done:p3".
    std::string round(const std::string& agents) {
        tavro_.script({{"agent list", {{"json", {{"result", {{"agents", ordered_json::parse(agents)}}}}}}}});
        auto groups = rt_->block_on(agent_status_round(watcher_));
        std::string out;
        for (const auto& group : groups) {
            if (!out.empty()) out += " ";
            out += group.kind + ":";
            for (std::size_t i = 0; i < group.panes.size(); ++i) out += (i ? "," : "") + group.panes[i];
        }
        return out;
    }
    static std::string pane(const char* id, const char* status, const char* agent = "codex",
                            const char* terminal = "") {
        return std::string(R"({"pane_id": ")") + id + R"(", "agent": ")" + agent + R"(", "agent_status": ")" +
               status + R"(", "terminal_id": ")" + terminal + R"("})";
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(lines_lock_);
        return lines_;
    }

    testing::FakeTavro tavro_;
    support::ScopedEnv hook_{kClaudeHookInstalledEnv, "0"};
    std::unique_ptr<support::ScopedEnv> snapshots_;
    std::shared_ptr<AgentWatcher> watcher_;
    std::mutex lines_lock_;
    std::vector<std::string> lines_;
};

TEST_F(StatusRoundTest, StatusChangesOfOtherAgents) {
    struct Case {
        std::vector<const char*> statuses;  // one per round; the first is the baseline
        std::vector<const char*> reports;
    };
    const Case cases[] = {
        {{"working", "idle", "idle"}, {"", "done:p1", ""}},
        {{"working", "done"}, {"", "done:p1"}},
        {{"blocked", "idle"}, {"", ""}},
        {{"", "idle"}, {"", ""}},
        {{"working", "blocked", "blocked", "working", "blocked"}, {"", "blocked:p1", "", "", "blocked:p1"}},
        {{"blocked", "blocked"}, {"", ""}},  // blocked at the first round: never reported
    };
    for (const auto& c : cases) {
        watcher_->reset_round();
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            EXPECT_EQ(round("[" + pane("p1", c.statuses[i]) + "]"), c.reports[i])
                << "round " << i << " of " << c.statuses[0] << "...";
        }
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(StatusRoundTest, TerminalsOrderAndDuplicates) {
    round("[" + pane("p1", "working", "codex", "t1") + "," + pane("p2", "working", "codex", "") + "]");
    // p1 moved to another terminal: nothing this round; p2 gained one: still compared.
    EXPECT_EQ(round("[" + pane("p1", "idle", "codex", "t2") + "," + pane("p2", "idle", "codex", "t9") + "]"),
              "done:p2");
    // Order follows tavro's list; a pane listed twice counts once, with its last record.
    round("[" + pane("p3", "working") + "," + pane("p4", "working") + "," + pane("p5", "working") + "]");
    EXPECT_EQ(round("[" + pane("p5", "idle") + "," + pane("p4", "blocked") + "," + pane("p3", "working") + "," +
                    pane("p5", "done") + "," + pane("p3", "idle") + "]"),
              "blocked:p4 done:p5,p3");
    // Records without a pane id are skipped; a failed list reports nothing and changes nothing.
    round("[" + pane("p6", "working") + R"(, {"agent_status": "idle"}, 7])");
    tavro_.script({{"agent list", {{"exit", 1}, {"stderr", "down"}}}});
    EXPECT_TRUE(rt_->block_on(agent_status_round(watcher_)).empty());
    EXPECT_EQ(round("[" + pane("p6", "idle") + "]"), "done:p6");
}

TEST_F(StatusRoundTest, ClaudePanesGoThroughTheStopGate) {
    support::ScopedEnv hook(kClaudeHookInstalledEnv, "1");
    EXPECT_EQ(round("[" + pane("p1", "working", "Claude") + "]"), "");
    const auto folder = dir_ / "snapshots";
    std::filesystem::create_directories(folder);
    support::write_file(folder / "p-p1.json",
                        R"({"agent":"claude","pane_id":"p1","terminal_id":"","state_change_seq":null,"revision":null,"received_at":)" +
                            std::to_string(static_cast<unsigned long long>(unix_micros_now())) +
                            R"(,"stop_id":"x-1-0","hook":{"background_tasks":[]}})");
    EXPECT_EQ(round("[" + pane("p1", "idle", "Claude") + "]"), "done:p1");
    EXPECT_EQ(lines(), std::vector<std::string>{"claude stop p1: final, notifying: no background tasks"});
    EXPECT_EQ(round("[" + pane("p1", "idle", "Claude") + "]"), "");
    // Not the six letters of "claude": the plain rules.
    round("[" + pane("p2", "working", "claude-code") + "]");
    EXPECT_EQ(round("[" + pane("p2", "idle", "claude-code") + "]"), "done:p2");
}

TEST(FirstTruthyTextTest, Keys) {
    const Json record = Json::parse(R"({"a": "", "b": 0, "c": [1, "x"], "d": "text", "e": false, "f": {}})");
    EXPECT_EQ(first_truthy_text(record, {"a", "b", "d"}), "text");
    EXPECT_EQ(first_truthy_text(record, {"missing", "c"}), "[1, 'x']");
    EXPECT_EQ(first_truthy_text(record, {"a", "e", "f"}), "");
    EXPECT_EQ(first_truthy_text(Json::parse("[1]"), {"a"}), "");
}

}  // namespace
}  // namespace vesk
