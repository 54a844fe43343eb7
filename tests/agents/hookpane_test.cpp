// The hook's pane lookup against the fake tavro: the order of questions, the shared deadline,
// the "--session" rule and the reading of replies.
#include "agents/hookpane.h"

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/snapshotstore.h"
#include "fakes/fake_tavro.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "tavro/locator.h"

namespace vesk {
namespace {

using nlohmann::ordered_json;
using Calls = std::vector<std::vector<std::string>>;

TEST(HookPaneRefTest, ReadsCountersOnlyWithinSigned64Bits) {
    struct Case {
        const char* reply;
        const char* kind;
        bool found;
        std::optional<std::int64_t> seq;
        std::optional<std::int64_t> revision;
        const char* pane;
        const char* terminal;
    };
    const Case cases[] = {
        {R"({"result": {"agent": {"pane_id": "p1", "terminal_id": "t7", "state_change_seq": 41, "revision": 9}}})",
         "agent", true, 41, 9, "p1", "t7"},
        {R"({"result": {"agent": {"pane_id": "p1", "state_change_seq": 18446744073709551615, "revision": 3.5}}})",
         "agent", true, std::nullopt, std::nullopt, "p1", ""},
        {R"({"result": {"pane": {"terminal_id": "t1", "state_change_seq": -4, "revision": "5"}}})", "pane",
         true, -4, std::nullopt, "", "t1"},
        {R"({"result": {"agent": {"pane_id": "", "terminal_id": 3}}})", "agent", false, {}, {}, "", ""},
        {R"({"result": {"pane": {"pane_id": "p1"}}})", "agent", false, {}, {}, "", ""},
        {R"({"result": []})", "agent", false, {}, {}, "", ""},
        {R"({"error": "no such pane"})", "pane", false, {}, {}, "", ""},
        {R"([1])", "pane", false, {}, {}, "", ""},
    };
    for (const auto& c : cases) {
        auto ref = parse_hook_pane_ref(Json::parse(c.reply), c.kind);
        ASSERT_EQ(ref.has_value(), c.found) << c.reply;
        if (!ref) continue;
        EXPECT_EQ(ref->state_change_seq, c.seq) << c.reply;
        EXPECT_EQ(ref->revision, c.revision) << c.reply;
        EXPECT_EQ(ref->pane_id, c.pane) << c.reply;
        EXPECT_EQ(ref->terminal_id, c.terminal) << c.reply;
    }
}

class HookLookupTest : public support::PrivateHomeRuntimeTest {
protected:
    HookLookupTest() : PrivateHomeRuntimeTest("vesk-hookpane") {}
    void SetUp() override {
        PrivateHomeRuntimeTest::SetUp();
        path_ = std::make_unique<support::ScopedEnv>(kTavroPathEnv, testing::FakeTavro::program());
    }

    std::optional<HookPaneRef> lookup(const std::string& pane) {
        return rt_->block_on(lookup_hook_pane(pane));
    }
    static ordered_json agent(const char* pane, const char* terminal, int seq, int revision) {
        return {{"json", {{"result", {{"agent", {{"pane_id", pane}, {"terminal_id", terminal},
                                                 {"state_change_seq", seq}, {"revision", revision}}}}}}}};
    }

    testing::FakeTavro tavro_;
    std::unique_ptr<support::ScopedEnv> path_;
    support::ScopedEnv socket_{kTavroSocketPathEnv, std::nullopt};
    support::ScopedEnv session_{kTavroSessionEnv, std::nullopt};
};

TEST_F(HookLookupTest, OrderOfQuestions) {
    // The agent record answers at once.
    tavro_.script({{"agent get p1", agent("p1", "t7", 41, 9)}});
    auto first = lookup("p1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state_change_seq, 41);
    EXPECT_EQ(first->revision, 9);
    EXPECT_EQ(first->terminal_id, "t7");
    EXPECT_EQ(tavro_.calls(), (Calls{{"agent", "get", "p1"}}));

    // No agent object: the pane record, which names the pane as asked, ends it.
    tavro_.clear_calls();
    tavro_.script({{"agent get p1", {{"json", {{"result", ordered_json::object()}}}}},
                   {"pane get p1", {{"json", {{"result", {{"pane", {{"pane_id", "p1"}, {"terminal_id", "t2"},
                                                                    {"state_change_seq", 5}}}}}}}}}});
    auto second = lookup("p1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state_change_seq, 5);
    EXPECT_EQ(second->revision, std::nullopt);
    EXPECT_EQ(tavro_.calls(), (Calls{{"agent", "get", "p1"}, {"pane", "get", "p1"}}));

    // tavro knows the pane as w1:p1: its agent's counters, when the terminal agrees.
    const ordered_json pane_reply = {
        {"json", {{"result", {{"pane", {{"pane_id", "w1:p1"}, {"terminal_id", "t2"},
                                        {"state_change_seq", 5}, {"revision", 1}}}}}}}};
    for (const char* terminal : {"t2", ""}) {
        tavro_.clear_calls();
        tavro_.script({{"pane get p1", pane_reply}, {"agent get w1:p1", agent("w1:p1", terminal, 77, 8)}});
        auto third = lookup("p1");
        ASSERT_TRUE(third);
        EXPECT_EQ(third->pane_id, "w1:p1");
        EXPECT_EQ(third->terminal_id, "t2");
        EXPECT_EQ(third->state_change_seq, 77) << terminal;
        EXPECT_EQ(third->revision, 8);
        EXPECT_EQ(tavro_.calls(),
                  (Calls{{"agent", "get", "p1"}, {"pane", "get", "p1"}, {"agent", "get", "w1:p1"}}));
    }
    // Another terminal leaves the pane's counters in place.
    tavro_.script({{"pane get p1", pane_reply}, {"agent get w1:p1", agent("w1:p1", "t9", 77, 8)}});
    auto other = lookup("p1");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->state_change_seq, 5);
    EXPECT_EQ(other->revision, 1);

    // Both fail (the fake's built-in "no such" answers): none.
    tavro_.clear_calls();
    tavro_.script(ordered_json::object());
    EXPECT_FALSE(lookup("p1"));
    EXPECT_EQ(tavro_.calls(), (Calls{{"agent", "get", "p1"}, {"pane", "get", "p1"}}));
}

TEST_F(HookLookupTest, NoPaneOrNoTavroCallsNothing) {
    EXPECT_FALSE(lookup(""));
    support::ScopedEnv none(kTavroPathEnv, (dir_ / "missing").string());
    support::ScopedEnv path("PATH", (dir_ / "bin").string());
    EXPECT_FALSE(lookup("p1"));
    EXPECT_TRUE(tavro_.calls().empty());
}

TEST_F(HookLookupTest, SessionArgumentOnlyWithoutSocketPath) {
    support::ScopedEnv session(kTavroSessionEnv, "work");
    tavro_.script({{"agent get p1", agent("p1", "t1", 1, 1)}});
    ASSERT_TRUE(lookup("p1"));
    {
        support::ScopedEnv socket(kTavroSocketPathEnv, (dir_ / "tavro.sock").string());
        ASSERT_TRUE(lookup("p1"));
    }
    EXPECT_EQ(tavro_.calls(), (Calls{{"--session", "work", "agent", "get", "p1"}, {"agent", "get", "p1"}}));
}

TEST_F(HookLookupTest, SlowTavroIsKilledAtTheSharedDeadline) {
    const auto pid_file = dir_ / "tavro.pid";
    tavro_.script({{"agent get p1", {{"delay", 10}, {"pid_file", pid_file.string()}}}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lookup("p1"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A timed-out first question asks nothing more, and the child is gone.
    EXPECT_EQ(tavro_.calls(), (Calls{{"agent", "get", "p1"}}));
    const int pid = std::stoi(support::read_file(pid_file));
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(::kill(pid, 0), 0) << "the tavro child is still there";

    // A query that starts with no time left starts nothing.
    tavro_.clear_calls();
    auto late = rt_->block_on(tavro_hook_query(
        HookQuery{std::chrono::steady_clock::now(), testing::FakeTavro::program(), {"agent", "get", "p1"}}));
    EXPECT_EQ(late.kind, HookQueryOutcome::Kind::TimedOut);
    EXPECT_TRUE(tavro_.calls().empty());
}

}  // namespace
}  // namespace vesk
