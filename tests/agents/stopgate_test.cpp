// The stop gate as scenarios: a pane's statuses over time (the input's clock), snapshots
// written into a real folder between the calls, and the gate's answer to each call.
#include "agents/stopgate.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr Micros kSecond = 1'000'000;

// A snapshot of pane p1 (session s1) with the given stop id, time in seconds, sequence
// number and hook members after the session.
std::string snap(const std::string& id, int at_s, int seq, const std::string& hook_rest = R"("background_tasks":[])",
                 const std::string& extra = "") {
    return R"({"agent":"claude","pane_id":"p1","terminal_id":"","state_change_seq":)" + std::to_string(seq) +
           R"(,"revision":null,"received_at":)" + std::to_string(static_cast<long long>(at_s) * 1'000'000) +
           R"(,"stop_id":")" + id + R"(","hook":{"session_id":"s1")" + (hook_rest.empty() ? "" : "," + hook_rest) +
           "}" + extra + "}";
}
const std::string kTeammate = R"("background_tasks":[{"type":"teammate"}])";

struct Step {
    const char* status;
    std::optional<std::int64_t> seq;
    int now_s;
    std::string write;          // written to p-p1.json before the call when not empty
    const char* decision = "";  // "" none, or the names below
    bool notify = false;
    const char* cancelled = "";
    bool late = false;
    const char* session = "";
};

struct Scenario {
    const char* name;
    int window_s;
    bool api;
    std::vector<Step> steps;
};

std::string decision_name(const std::optional<StopDecision>& d) {
    if (!d) return "";
    switch (d->kind) {
        case StopDecision::Kind::Final: return "final";
        case StopDecision::Kind::Held: return d->notify_later ? "held-later" : "held";
        case StopDecision::Kind::NoStopHook: return "nohook";
        case StopDecision::Kind::TasksNotReported: return "notasks";
        case StopDecision::Kind::StillIdle: return "stillidle";
        case StopDecision::Kind::ApiError: return "apierror";
    }
    return "?";
}
std::string cancel_name(const std::optional<CancelReason>& c) {
    if (!c) return "";
    switch (*c) {
        case CancelReason::NewTurn: return "newturn";
        case CancelReason::LookedAt: return "lookedat";
        case CancelReason::SessionChanged: return "session";
    }
    return "?";
}

class StopGateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.made()); }

    StopGateInput input(const Step& step, bool api) const {
        StopGateInput in;
        in.state_change_seq = step.seq;
        in.pane_id = "p1";
        in.agent = "claude";
        in.agent_session = step.session;
        in.agent_status = step.status;
        in.now = static_cast<Micros>(step.now_s) * kSecond;
        in.hook_ok = true;
        in.from_watcher = !api;
        return in;
    }

    void play(const Scenario& scenario, const fs::path& folder) {
        StopGateState state =
            new_stop_gate_state(1000 * kSecond, static_cast<Micros>(scenario.window_s) * kSecond, scenario.api);
        int index = 0;
        for (const Step& step : scenario.steps) {
            if (!step.write.empty()) support::write_file(folder / "p-p1.json", step.write);
            const StopGateOutcome out = stop_gate_decide(state, folder, input(step, scenario.api));
            const std::string where = std::string(scenario.name) + ", step " + std::to_string(index++);
            EXPECT_EQ(decision_name(out.decision), step.decision) << where;
            EXPECT_EQ(out.notify, step.notify) << where;
            EXPECT_EQ(cancel_name(out.cancelled), step.cancelled) << where;
            EXPECT_EQ(out.late, step.late) << where;
        }
    }

    support::TempDir temp_{"vesk-stopgate"};
};

TEST_F(StopGateTest, Scenarios) {
    const Scenario scenarios[] = {
        {"first sight adopts silently", 60, false,
         {{"idle", 1, 1001, snap("a", 500, 1)}, {"idle", 1, 1002, ""}}},
        {"working then idle, settled: final once", 60, false,
         {{"working", 1, 1001, ""}, {"idle", 2, 1003, snap("b", 1002, 2), "final", true}, {"idle", 2, 1004, ""},
          {"done", 2, 1005, ""}}},
        {"a teammate working: held, then still idle after the window, once", 60, false,
         {{"working", 1, 1001, ""},
          {"idle", 2, 1003, snap("c", 1002, 2, kTeammate, R"(,"teammates_working":1)"), "held-later"},
          {"idle", 2, 1061, ""},
          {"idle", 2, 1062, "", "stillidle", true, "", true},
          {"idle", 2, 1100, "", "", false, "", true},
          {"idle", 2, 5000, "", "", false, "", true}}},
        {"a teammate found idle settles the stop", 60, false,
         {{"working", 1, 1001, ""},
          {"idle", 2, 1003, snap("c2", 1002, 2, kTeammate, R"(,"teammates_working":0)"), "final", true}}},
        {"window 0 never releases", 0, false,
         {{"working", 1, 1001, ""}, {"idle", 2, 1003, snap("d", 1002, 2, kTeammate), "held"},
          {"idle", 2, 90000, ""}}},
        {"done to idle at the same sequence: looked at", 60, false,
         {{"working", 1, 1001, ""}, {"done", 2, 1003, snap("e", 1002, 2, kTeammate), "held-later"},
          {"idle", 2, 1004, "", "", false, "lookedat"}, {"idle", 2, 2000, ""}}},
        {"held, then working again: new turn", 60, false,
         {{"working", 1, 1001, ""}, {"idle", 2, 1003, snap("f", 1002, 2, kTeammate), "held-later"},
          {"working", 3, 1004, "", "", false, "newturn"}}},
        {"held, then another session works in the pane", 60, false,
         {{"working", 1, 1001, "", "", false, "", false, "s1"},
          {"idle", 2, 1003, snap("g", 1002, 2, kTeammate), "held-later", false, "", false, "s1"},
          {"working", 3, 1004, "", "", false, "session", false, "s2"}}},
        {"a failed stop notifies even with work in flight", 60, false,
         {{"working", 1, 1001, ""},
          {"idle", 2, 1003, snap("h", 1002, 2, kTeammate + R"(,"hook_event_name":"StopFailure","error":"rate_limit")"),
           "apierror", true}}},
        {"no snapshot: no Stop hook, once", 60, true,
         {{"working", 1, 1001, ""}, {"idle", 2, 1003, "", "nohook"}, {"idle", 2, 1004, ""}}},
        {"no task list", 60, false,
         {{"working", 1, 1001, ""}, {"idle", 2, 1003, snap("i", 1002, 2, ""), "notasks"}}},
        {"a snapshot below the baseline sequence is ignored", 60, true,
         {{"working", 3, 1001, snap("j", 1002, 1)}, {"idle", 4, 1003, "", "nohook"}}},
        {"a snapshot older than the baseline time is ignored", 60, true,
         {{"working", std::nullopt, 1001, snap("k", 900, 1)}, {"idle", std::nullopt, 1003, "", "nohook"}}},
        {"a later stop in a new turn is decided again", 60, false,
         {{"working", 1, 1001, ""}, {"idle", 2, 1003, snap("l1", 1002, 2), "final", true},
          {"working", 3, 1004, ""}, {"idle", 4, 1006, snap("l2", 1005, 4), "final", true}}},
    };
    int n = 0;
    for (const Scenario& scenario : scenarios) {
        const fs::path folder = temp_.path() / std::to_string(n++);
        fs::create_directories(folder);
        play(scenario, folder);
    }
}

TEST_F(StopGateTest, ApiStateFiresAtOnceForAStopTheWatcherReleased) {
    const fs::path folder = temp_.path();
    play({"watcher releases",
          60,
          false,
          {{"working", 1, 1001, ""},
           {"idle", 2, 1003, snap("released-1", 1002, 2, kTeammate), "held-later"},
           {"idle", 2, 1070, "", "stillidle", true, "", true}}},
         folder);
    EXPECT_TRUE(released_stop_known("released-1"));
    play({"api sees it", 120, true,
          {{"working", 1, 1001, ""}, {"idle", 2, 1071, "", "stillidle", true, "", true}}},
         folder);
    // An API state that adopted the stop at first sight learns of the release.
    StopGateState state = new_stop_gate_state(1000 * kSecond, 120 * kSecond, true);
    Step idle{"idle", 2, 1072, ""};
    StopGateInput in = input(idle, true);
    const StopGateOutcome first = stop_gate_decide(state, folder, in);
    EXPECT_FALSE(first.decision);
    auto late = late_release_check(state, folder, in);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->stop_id, "released-1");
    EXPECT_FALSE(late_release_check(state, folder, in));  // released is now set
}

TEST_F(StopGateTest, BusySightingsOfOtherObserversRestartTheHold) {
    const fs::path folder = temp_.path();
    StopGateState state = new_stop_gate_state(1000 * kSecond, 60 * kSecond, false);
    auto call = [&](const char* status, int seq, int now) {
        return stop_gate_decide(state, folder, input(Step{status, seq, now, ""}, false));
    };
    call("working", 1, 1001);
    support::write_file(folder / "p-p1.json", snap("m", 1002, 2, kTeammate));
    EXPECT_EQ(decision_name(call("idle", 2, 1003).decision), "held-later");
    const std::string key = stop_gate_key(folder, "p1", "");
    mark_pane_busy(key, 900 * kSecond);  // older than the hold: nothing moves
    EXPECT_EQ(decision_name(call("idle", 2, 1062).decision), "stillidle");

    StopGateState other = new_stop_gate_state(1000 * kSecond, 60 * kSecond, false);
    auto call_other = [&](const char* status, int seq, int now) {
        return stop_gate_decide(other, folder, input(Step{status, seq, now, ""}, false));
    };
    call_other("working", 3, 2001);
    support::write_file(folder / "p-p1.json", snap("m2", 2002, 4, kTeammate));
    EXPECT_EQ(decision_name(call_other("idle", 4, 2003).decision), "held-later");
    mark_pane_busy(key, 2030 * kSecond);  // another observer saw it busy: the hold restarts
    EXPECT_EQ(decision_name(call_other("idle", 4, 2063).decision), "");
    EXPECT_EQ(decision_name(call_other("idle", 4, 2090).decision), "stillidle");
}

TEST(StopGateKeyTest, Shape) {
    EXPECT_EQ(stop_gate_key("/d", "w1:p2", ""), std::string("/d\0pane:p-w1_p2.json", 20));
    EXPECT_EQ(stop_gate_key("/d", "w1:p2", "t7"), std::string("/d\0terminal:t7", 14));
}

TEST(StopGateTablesTest, BusyTimesKeepTheNewest4096) {
    const std::string prefix = "busy-table-";
    const Micros base = Micros{1} << 50;
    for (std::size_t i = 0; i < kGateTableEntries; ++i) {
        mark_pane_busy(prefix + std::to_string(i), base + i);
    }
    // Updating a key removes nothing; a new key removes the oldest.
    mark_pane_busy(prefix + "0", base + 5'000);
    EXPECT_TRUE(pane_busy_time(prefix + "1"));
    mark_pane_busy(prefix + "new", base + kGateTableEntries);
    EXPECT_FALSE(pane_busy_time(prefix + "1"));
    EXPECT_TRUE(pane_busy_time(prefix + "0") == base + 5'000);
    EXPECT_TRUE(pane_busy_time(prefix + "2") == base + 2);
    EXPECT_TRUE(pane_busy_time(prefix + "new"));
    // The later of two sightings stays.
    mark_pane_busy(prefix + "2", base);
    EXPECT_TRUE(pane_busy_time(prefix + "2") == base + 2);
}

}  // namespace
}  // namespace vesk
