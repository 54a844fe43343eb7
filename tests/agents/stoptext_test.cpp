// The watcher's log lines for the stop gate's decisions.
#include "agents/stoptext.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

std::optional<StopRecord> record(const char* text) { return stop_record_from_json(Json::parse(text)); }

TEST(StopTextTest, WindowTexts) {
    const std::pair<Micros, const char*> cases[] = {
        {59'999'999, "59999 ms"}, {60'000'000, "1 min"}, {1'800'000'000, "30 min"},
        {119'999'999, "1 min"},   {0, "0 ms"},           {999, "0 ms"}};
    for (const auto& [window, text] : cases) EXPECT_EQ(late_window_text(window), text);
}

TEST(StopTextTest, Details) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"background_tasks": [{"type": "teammate"}, {"type": "bash"}, {"type": "agent"}], "teammates_working": 0})",
         "1 agent, 1 bash, 1 teammate (0 working)"},
        {R"({"background_tasks": [{}, 3, {"type": ""}]})", "3 task"},
        {R"({"background_tasks": [{"type": "teammate"}, {"type": "teammate"}], "teammates_working": 7})",
         "2 teammate (2 working)"},
        {R"({"background_tasks": [{"type": "teammate"}, {"type": "Bash"}]})", "1 Bash, 1 teammate (state unknown)"},
        {R"({"background_tasks": []})", "no background tasks"},
        {R"({})", "background tasks not reported"},
        {R"({"hook": {"hook_event_name": "StopFailure", "error": "rate_limit"}})", "API error (rate_limit)"},
    };
    for (const auto& [text, detail] : cases) EXPECT_EQ(stop_detail_text(record(text)), detail) << text;
    EXPECT_EQ(stop_detail_text(std::nullopt), "");
}

TEST(StopTextTest, Lines) {
    using Kind = StopDecision::Kind;
    const auto team = record(R"({"background_tasks": [{"type": "teammate"}], "teammates_working": 1})");
    const auto failed = record(R"({"hook": {"hook_event_name": "StopFailure", "error": "rate_limit", "background_tasks": [{}]}})");
    const Micros minute = 60'000'000;
    struct Case {
        StopDecision decision;
        std::optional<StopRecord> rec;
        Micros window;
        const char* line;
    };
    const Case cases[] = {
        {{Kind::Final}, std::nullopt, minute, "claude stop p1: final, notifying: "},
        {{Kind::Final}, record(R"({"background_tasks": []})"), minute,
         "claude stop p1: final, notifying: no background tasks"},
        {{Kind::Held, true}, team, minute,
         "claude stop p1: held, 1 in flight: 1 teammate (1 working); notifying if still idle after 1 min"},
        {{Kind::Held, false}, team, 30 * minute,
         "claude stop p1: held, 1 in flight: 1 teammate (1 working); the pane was already looked at, not notifying later"},
        {{Kind::Held, true}, team, 0,
         "claude stop p1: held, 1 in flight: 1 teammate (1 working); the idle fallback is off"},
        {{Kind::Held, false}, failed, minute,
         "claude stop p1: held, 0 in flight: API error (rate_limit); the pane was already looked at, not notifying later"},
        {{Kind::NoStopHook}, std::nullopt, minute,
         "claude stop p1: no Stop hook ran (a compaction or slash command, an interrupted turn, or a failed hook); not notifying"},
        {{Kind::TasksNotReported}, record("{}"), minute,
         "claude stop p1: the Stop hook reported no background_tasks; not notifying"},
        {{Kind::StillIdle}, team, 30 * minute,
         "claude stop p1: still idle after 30 min, notifying: 1 teammate (1 working)"},
        {{Kind::ApiError}, failed, minute, "claude stop p1: API error (rate_limit), notifying"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_stop_decision("p1", c.decision, c.rec, c.window), c.line);
}

}  // namespace
}  // namespace vesk
