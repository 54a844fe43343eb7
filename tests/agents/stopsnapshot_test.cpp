// The record a Stop hook makes of its input: which inputs make one, and what it holds.
#include "agents/stopsnapshot.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/snapshotstore.h"
#include "base/json.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class StopRecordTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.made()); }

    // The record written for `input` at pane p1, or "" when none was written.
    std::string record_for(const std::string& input, const std::string& pane = "p1") {
        fs::remove_all(folder());
        StopHookTask task;
        task.agent = "claude";
        task.pane_id = pane;
        task.terminal_id = "t7";
        task.state_change_seq = 41;
        task.input = input;
        auto outcome = record_stop_snapshot(task);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().text());
        if (!outcome || *outcome == StopRecordOutcome::NothingToDo) {
            EXPECT_FALSE(fs::exists(folder() / pane_snapshot_name(pane)));
            return "";
        }
        return support::read_file(folder() / pane_snapshot_name(pane));
    }
    // The record's "hook" and "teammates_working" members, as compact text.
    std::string tail_of(const std::string& input) {
        const std::string record = record_for(input);
        if (record.empty()) return "";
        const std::size_t at = record.find(R"(,"hook":)");
        return at == std::string::npos ? record : record.substr(at + 1, record.size() - at - 2);
    }
    fs::path folder() const { return temp_.path() / "snapshots"; }

    support::TempDir temp_{"vesk-stoprecord"};
    support::ScopedEnv dir_{kStopSnapshotDirEnv, (temp_.path() / "snapshots").string()};
};

TEST_F(StopRecordTest, InputsWithoutRecord) {
    for (const char* input : {"[1]", "not json", "\"text\"",
                              R"({"hook_event_name": "StopFailure", "agent_id": "sub1"})"}) {
        EXPECT_EQ(record_for(input), "") << input;
    }
    EXPECT_EQ(record_for("{}", ""), "");
}

TEST_F(StopRecordTest, HookMembers) {
    struct Case {
        const char* input;
        const char* tail;
    };
    const Case cases[] = {
        {"{}", R"("hook":{})"},
        {R"({"hook_event_name": "Stop", "agent_id": "sub1", "error": "rate_limit"})", R"("hook":{})"},
        {R"({"hook_event_name": "StopFailure", "agent_id": "", "error": "rate_limit"})",
         R"("hook":{"hook_event_name":"StopFailure","error":"rate_limit"})"},
        {R"({"hook_event_name": "StopFailure", "error": "overloaded"})",
         R"("hook":{"hook_event_name":"StopFailure","error":"unknown"})"},
        {R"({"hook_event_name": "StopFailure", "error": 5})",
         R"("hook":{"hook_event_name":"StopFailure","error":"unknown"})"},
        {R"({"session_id": 42})", R"("hook":{"session_id":42})"},
        {R"({"background_tasks": null, "session_id": null})",
         R"("hook":{"session_id":null,"background_tasks":null})"},
        {R"({"background_tasks": {"id": 1}})", R"("hook":{})"},
        {R"({"background_tasks": []})", R"("hook":{"background_tasks":[]})"},
        {R"({"background_tasks": [1, {"status": "running", "more": 1, "type": "shell", "id": "b1"}]})",
         R"("hook":{"background_tasks":[{},{"id":"b1","type":"shell","status":"running"}]})"},
        // Teammates without a usable transcript path: known to be there, not how many work.
        {R"({"background_tasks": [{"type": "teammate"}], "transcript_path": "/x/s.json"})",
         R"("hook":{"background_tasks":[{"type":"teammate"}]},"teammates_working":null)"},
        {R"({"background_tasks": [{"type": "teammate"}, {"type": "Teammate"}]})",
         R"("hook":{"background_tasks":[{"type":"teammate"},{"type":"Teammate"}]},"teammates_working":null)"},
    };
    for (const auto& c : cases) EXPECT_EQ(tail_of(c.input), c.tail) << c.input;
}

TEST_F(StopRecordTest, RecordKeysAndFiles) {
    fs::create_directories(temp_.path() / "s" / "subagents");
    support::write_file(temp_.path() / "s" / "subagents" / "a.jsonl", R"({"type":"user"})" "\n");
    support::write_file(temp_.path() / "s" / "subagents" / "a.meta.json", R"({"taskKind":"teammate"})");
    const std::string transcript = (temp_.path() / "s.jsonl").string();
    const std::string input = R"({"session_id": "s1", "transcript_path": ")" + transcript +
                              R"(", "background_tasks": [{"id": "t", "type": "teammate"}]})";
    const std::string record = record_for(input);
    const Json parsed = Json::parse(record);
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "pane_id", "terminal_id", "state_change_seq",
                                              "revision", "received_at", "stop_id", "hook",
                                              "teammates_working"}));
    EXPECT_EQ(parsed["state_change_seq"], 41);
    EXPECT_TRUE(parsed["revision"].is_null());
    EXPECT_EQ(parsed["terminal_id"], "t7");
    EXPECT_EQ(parsed["teammates_working"], 1);
    EXPECT_TRUE(parsed["received_at"].is_number_unsigned());
    const std::string stop_id = parsed["stop_id"];
    EXPECT_NE(stop_id.find("-" + std::to_string(::getpid()) + "-"), std::string::npos) << stop_id;
    EXPECT_EQ(record.find(' '), std::string::npos);  // compact
    EXPECT_EQ(support::read_file(folder() / session_snapshot_name("s1")), record);
}

}  // namespace
}  // namespace vesk
