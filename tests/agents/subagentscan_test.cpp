// The count of working team members over fixture "subagents" folders.
#include "agents/subagentscan.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using support::write_file;

const std::string kEndTurn = R"({"type":"assistant","message":{"stop_reason":"end_turn"}})";
const std::string kUser = R"({"type":"user","message":{"content":"go"}})";
const std::string kOther = R"({"type":"progress","data":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})";

class SubagentScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        folder_ = temp_.path() / "session" / "subagents";
        fs::create_directories(folder_);
    }
    // A transcript with its meta file; `kind` empty writes no meta file.
    void member(const std::string& name, const std::string& body, const std::string& kind = "teammate") {
        write_file(folder_ / (name + ".jsonl"), body);
        if (!kind.empty()) {
            write_file(folder_ / (name + ".meta.json"), R"({"taskKind": ")" + kind + R"("})");
        }
    }
    void age_hours(const std::string& name, int hours) {
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(hours);
        fs::last_write_time(folder_ / (name + ".jsonl"), when);
    }
    static std::string lines_of(const std::string& line, std::size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += line + "\n";
        return out;
    }

    support::TempDir temp_{"vesk-subagents"};
    fs::path folder_;
};

TEST_F(SubagentScanTest, CountsWorkingAndMissingMembers) {
    member("a", kUser + "\n" + kEndTurn + "\n");
    member("b", kEndTurn + "\n" + kUser + "\n\n  \r\n");
    member("c", kUser + "\n", "general-purpose");  // not a team member
    member("d", kUser + "\n", "");                 // no meta file
    EXPECT_EQ(scan_running_subagents(folder_, 3), 2u);  // b working, one expected not found
    EXPECT_EQ(scan_running_subagents(folder_, 1), 1u);
    // A member last written 25 hours ago counts as found and finished.
    age_hours("b", 25);
    EXPECT_EQ(scan_running_subagents(folder_, 2), 0u);
}

TEST_F(SubagentScanTest, NoTeamMemberOrBadFolderAnswersNone) {
    member("c", kUser + "\n", "explore");
    EXPECT_EQ(scan_running_subagents(folder_, 2), std::nullopt);
    EXPECT_EQ(scan_running_subagents(temp_.path() / "missing", 2), std::nullopt);
    // "teammate" inside a longer word still names a team member.
    member("e", kUser + "\n", "superteammates");
    EXPECT_EQ(scan_running_subagents(folder_, 1), 1u);
    for (int i = 0; i < 8'193 - 3; ++i) write_file(folder_ / ("n" + std::to_string(i)), "");
    EXPECT_EQ(scan_running_subagents(folder_, 1), std::nullopt);
}

TEST_F(SubagentScanTest, TailOfEachTranscript) {
    struct Case {
        const char* label;
        std::string body;
        std::optional<std::uint64_t> working;
    };
    const std::string cut = R"({"type":"assistant","message":{"stop_re)";
    const Case cases[] = {
        {"cut-off last line", kEndTurn + "\n" + cut, 1},
        {"cut-off line then end_turn", cut + "\n" + kEndTurn + "\n", 0},
        {"other stop reason", R"({"type":"assistant","message":{"stop_reason":"tool_use"}})", 1},
        {"refusal", R"({"type":"assistant","message":{"stop_reason":"refusal"}})", 0},
        {"assistant without message", R"({"type":"assistant"})", 1},
        {"small file of other entries", lines_of(kOther, 10 * 1024), 0},
        {"decisive entry beyond 16 KiB", kEndTurn + "\n" + lines_of(kOther, 200 * 1024), 0},
        {"nothing decisive in the last MiB", kEndTurn + "\n" + lines_of(kOther, 3 * 1024 * 1024), 1},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        member("m", c.body);
        EXPECT_EQ(scan_running_subagents(folder_, 1), c.working) << c.label;
    }
}

TEST_F(SubagentScanTest, TranscriptPathGivesTheFolderBesideIt) {
    member("a", kUser + "\n");
    const fs::path transcript = temp_.path() / "session.jsonl";
    EXPECT_EQ(count_running_subagents(transcript.string(), 1), 1u);
    EXPECT_EQ(count_running_subagents((temp_.path() / "session.json").string(), 1), std::nullopt);
    EXPECT_EQ(count_running_subagents("", 1), std::nullopt);
    const std::pair<const char*, std::optional<std::string_view>> names[] = {
        {"a.jsonl", "jsonl"}, {".jsonl", std::nullopt}, {"..", std::nullopt}, {"a", std::nullopt},
        {"a.b.meta.json", "json"}, {"a.", ""}};
    for (const auto& [name, extension] : names) EXPECT_EQ(file_name_extension(name), extension) << name;
}

}  // namespace
}  // namespace vesk
