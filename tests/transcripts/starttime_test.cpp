// The start-time match: the first records of rollout logs read from a fixture tree (a pipe
// named like a log among them), the 30-second cache of them on a virtual clock, and the
// choice among candidates.
#include "transcripts/starttime.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_logs.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

class StartTime : public ::testing::Test {
protected:
    StartTime() : temp_("vesk-starttime"), logs_(temp_.path()) {}
    void SetUp() override { ASSERT_TRUE(temp_.made()); }

    fs::path head_log(const std::string& day, const std::string& stamp, const std::string& cwd) {
        return logs_.write_codex_log(day, "s" + std::to_string(++count_), kId,
                                     support::json_lines({support::codex_session_meta(kId, stamp, cwd),
                                                          support::codex_message("m", "user", "hi")}));
    }

    support::TempDir temp_;
    support::AgentLogs logs_;
    int count_ = 0;
};

TEST_F(StartTime, HeadsOfFirstRecords) {
    // Milliseconds and a zone suffix are cut off; the time is read as UTC.
    const fs::path log = head_log("2024/05/01", "2024-05-01T09:30:00.123Z", "/work/project");
    auto head = read_codex_log_head(log.string());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->cwd, "/work/project");
    EXPECT_EQ(head->started, 1714555800.0);
    EXPECT_EQ(head->path, fs::canonical(log).string());

    struct Case {
        const char* name;
        std::string first_line;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"one-digit fields", R"({"payload": {"timestamp": "2024-5-1T9:3:0", "cwd": "/w"}})" "\n", true},
        {"no line break at the end", R"({"payload": {"timestamp": "2024-05-01T09:30:00"}})", true},
        {"a falsy payload is {}", R"({"payload": 0, "timestamp": "2024-05-01T09:30:00"})" "\n", false},
        {"a payload that is no object", R"({"payload": [1], "timestamp": "2024-05-01T09:30:00"})" "\n", false},
        {"no time stamp", R"({"payload": {"cwd": "/w"}})" "\n", false},
        {"a time that does not read", R"({"payload": {"timestamp": "2024-02-30T00:00:00"}})" "\n", false},
        {"not an object", "[1, 2]\n", false},
        {"not JSON", "rollout\n", false},
        {"empty", "", false},
        {"a first line past 64 KiB",
         R"({"payload": {"timestamp": "2024-05-01T09:30:00", "pad": ")" + std::string(70000, 'p') + "\"}}\n", false},
        {"a first line just within 64 KiB",
         R"({"payload": {"timestamp": "2024-05-01T09:30:00", "pad": ")" + std::string(65400, 'p') + "\"}}\n", true},
    };
    for (const Case& c : cases) {
        const fs::path path = temp_.path() / "case.jsonl";
        const bool whole = !c.first_line.empty() && c.first_line.back() == '\n';
        support::write_file(path, c.first_line + (whole ? R"({"second": "record"})" "\n" : ""));
        EXPECT_EQ(read_codex_log_head(path.string()).has_value(), c.kept) << c.name;
    }
    EXPECT_EQ(read_codex_log_head((temp_.path() / "missing.jsonl").string()), std::nullopt);
}

TEST_F(StartTime, APipeNamedLikeALogIsPassedOver) {
    const fs::path log = head_log("2024/05/01", "2024-05-01T09:30:00Z", "/w");
    const fs::path fifo = log.parent_path() / (std::string("rollout-2024-05-01T09-31-00-") + kId + ".jsonl");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever comes: an open that waited for one would never return.
    EXPECT_EQ(read_codex_log_head(fifo.string()), std::nullopt);
    VirtualClock clock;
    const auto heads = codex_log_heads(clock);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].path, fs::canonical(log).string());
}

TEST_F(StartTime, TheWalkTakesRolloutLogsThreeLevelsDown) {
    head_log("2024/05/01", "2024-05-01T09:30:00Z", "/a");
    head_log("2024/05/02", "2024-05-02T09:30:00Z", "/b");
    const fs::path day = logs_.codex_root() / "2024" / "05" / "01";
    support::write_file(day / "rollout-.json", R"({"payload": {"timestamp": "2024-05-01T09:30:00"}})" "\n");
    support::write_file(day / "notes.jsonl", R"({"payload": {"timestamp": "2024-05-01T09:30:00"}})" "\n");
    support::write_file(day / "rollout.jsonl", R"({"payload": {"timestamp": "2024-05-01T09:30:00"}})" "\n");
    support::write_file(day / "rollout-.jsonl", R"({"payload": {"timestamp": "2024-05-01T09:30:00", "cwd": "/c"}})" "\n");
    fs::create_directories(logs_.codex_root() / ".old" / "05" / "01");
    support::write_file(logs_.codex_root() / ".old" / "05" / "01" / "rollout-x.jsonl",
                        R"({"payload": {"timestamp": "2024-05-01T09:30:00"}})" "\n");
    VirtualClock clock;
    std::vector<std::string> cwds;
    for (const auto& head : codex_log_heads(clock)) cwds.push_back(head.cwd);
    // "rollout-.jsonl", the shortest name taken, sorts before the log of /a.
    EXPECT_EQ(cwds, (std::vector<std::string>{"/c", "/a", "/b"}));
}

TEST_F(StartTime, HeadsAreWalkedAgainAfterThirtySeconds) {
    head_log("2024/05/01", "2024-05-01T09:30:00Z", "/first");
    VirtualClock clock;
    EXPECT_EQ(codex_log_heads(clock).size(), 1u);
    clock.advance(10s);
    head_log("2024/05/01", "2024-05-01T09:31:00Z", "/second");
    EXPECT_EQ(codex_log_heads(clock).size(), 1u);
    clock.advance(19s);
    EXPECT_EQ(codex_log_heads(clock).size(), 1u);
    clock.advance(1s);  // 30 s after the walk
    EXPECT_EQ(codex_log_heads(clock).size(), 2u);
}

TEST(StartTimePick, TheSmallestSignedDeltaInTheWindow) {
    const double start = 1714555800.0;
    auto heads = [&](std::vector<std::pair<double, std::string>> deltas_paths, const std::string& cwd = "/w") {
        std::vector<CodexLogHead> out;
        for (auto& [delta, path] : deltas_paths) out.push_back({cwd, start + delta, path});
        return out;
    };
    EXPECT_EQ(pick_from_heads(heads({{3, "/p3"}, {-4, "/m4"}}), start, "/w"), "/m4");
    EXPECT_EQ(pick_from_heads(heads({{1, "/p1"}, {-4, "/m4"}}), start, "/w"), "/m4");
    EXPECT_EQ(pick_from_heads(heads({{-5.0, "/edge"}}), start, "/w"), "/edge");
    EXPECT_EQ(pick_from_heads(heads({{120.0, "/edge"}}), start, "/w"), "/edge");
    EXPECT_EQ(pick_from_heads(heads({{120.5, "/late"}, {-5.5, "/early"}}), start, "/w"), std::nullopt);
    EXPECT_EQ(pick_from_heads(heads({{7, "/b"}, {7, "/a"}, {7, "/c"}}), start, "/w"), "/a");
    EXPECT_EQ(pick_from_heads(heads({{7, "/a"}}, "/w/"), start, "/w"), std::nullopt);
    EXPECT_EQ(pick_from_heads({}, start, "/w"), std::nullopt);
    // A start that is not a whole second: 120.5 s after it is out, 119.5 s in.
    EXPECT_EQ(pick_from_heads(heads({{120, "/in"}}), start - 0.5, "/w"), std::nullopt);
    EXPECT_EQ(pick_from_heads(heads({{120, "/in"}}), start + 0.5, "/w"), "/in");
}

TEST_F(StartTime, PickByStartTimeOverTheTree) {
    head_log("2024/05/01", "2024-05-01T09:30:10Z", "/w");
    const fs::path near = head_log("2024/05/01", "2024-05-01T09:29:57Z", "/w");
    head_log("2024/05/01", "2024-05-01T09:30:01Z", "/elsewhere");
    VirtualClock clock;
    EXPECT_EQ(pick_by_start_time(1714555800.0, "/w", clock), fs::canonical(near).string());
    EXPECT_EQ(pick_by_start_time(1714555800.0 + 3600, "/w", clock), std::nullopt);
}

}  // namespace
}  // namespace vesk
