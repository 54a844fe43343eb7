// The session-file lookup over fixture trees of both layouts: where a log counts, which of two
// wins, links into and out of the root, the cache after a log is deleted or moved, the roots
// from the environment, and the pane's session as the snapshot reports it.
#include "transcripts/sessionfile.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_logs.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "transcripts/lognames.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kOtherId = "0190a1b2-c3d4-7e5f-8a9b-ffffffffffff";

class SessionFiles : public ::testing::Test {
protected:
    SessionFiles() : temp_("vesk-sessionfile"), logs_(temp_.path()) {}
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        real_ = fs::canonical(temp_.path()).string();
    }
    std::string real(const fs::path& p) const { return fs::canonical(p).string(); }

    support::TempDir temp_;
    support::AgentLogs logs_;
    std::string real_;
};

TEST(SessionIds, OnlyLowerCaseUuids) {
    EXPECT_TRUE(is_session_id(kId));
    for (const char* bad : {"0190A1B2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}",
                            " 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\n",
                            "0190a1b2c3d4-7e5f-8a9b-0c1d2e3f4a5b-", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g", ""}) {
        EXPECT_FALSE(is_session_id(bad)) << bad;
    }
    EXPECT_TRUE(is_rollout_name_for(std::string("rollout-2024-05-01T09-30-00-") + kId + ".jsonl", kId));
    EXPECT_TRUE(is_rollout_name_for(std::string("rollout--") + kId + ".jsonl", kId));
    EXPECT_FALSE(is_rollout_name_for(std::string("rollout-") + kId + ".jsonl", kId));  // overlapping
    EXPECT_FALSE(is_rollout_name_for(std::string("rollout-x-") + kId + ".json", kId));
    EXPECT_TRUE(is_open_claude_log_name(std::string(kId) + ".jsonl"));
    EXPECT_FALSE(is_open_claude_log_name("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B.jsonl"));
    EXPECT_FALSE(is_open_claude_log_name("notes.jsonl"));
    EXPECT_TRUE(is_open_codex_log_name("rollout-.jsonl"));
    EXPECT_FALSE(is_open_codex_log_name("rollout-x.json"));
}

TEST_F(SessionFiles, CodexLogsCountThreeLevelsDownOnly) {
    const std::string name = std::string("rollout-2024-05-01T09-30-00-") + kId + ".jsonl";
    // In the root, in a month folder, under a hidden year, and a folder of the name: none.
    support::write_file(logs_.codex_root() / name, "{}\n");
    fs::create_directories(logs_.codex_root() / "2024" / "05");
    support::write_file(logs_.codex_root() / "2024" / "05" / name, "{}\n");
    fs::create_directories(logs_.codex_root() / ".2023" / "01" / "01");
    support::write_file(logs_.codex_root() / ".2023" / "01" / "01" / name, "{}\n");
    fs::create_directories(logs_.codex_root() / "2024" / "05" / "02" / name);
    EXPECT_EQ(codex_session_file(kId), std::nullopt);

    const fs::path found = logs_.write_codex_log("2024/05/03", "2024-05-03T10-00-00", kId, "{}\n");
    EXPECT_EQ(codex_session_file(kId), real(found));
    // Of two, the one whose path sorts first; the folders need not be numbers.
    const fs::path earlier = logs_.write_codex_log("2024/04/30", "2024-04-30T10-00-00", kId, "{}\n");
    logs_.write_codex_log("zzz/yy/xx", "2024-04-30T10-00-00", kId, "{}\n");
    EXPECT_EQ(codex_session_file(kId), real(earlier));
    EXPECT_EQ(codex_session_file(kOtherId), std::nullopt);
}

TEST_F(SessionFiles, LinksCountOnlyWhenTheyLeadInsideTheRoot) {
    const fs::path outside = temp_.path() / "outside.jsonl";
    support::write_file(outside, "{}\n");
    fs::create_directories(logs_.codex_root() / "2024" / "01" / "01");
    fs::create_symlink(outside, logs_.codex_root() / "2024" / "01" / "01" /
                                    (std::string("rollout-a-") + kId + ".jsonl"));
    EXPECT_EQ(codex_session_file(kId), std::nullopt);

    const fs::path target = logs_.write_codex_log("2024/02/01", "t", kOtherId, "{}\n");
    fs::create_symlink(target, logs_.codex_root() / "2024" / "01" / "01" /
                                   (std::string("rollout-b-") + kOtherId + ".jsonl"));
    EXPECT_EQ(codex_session_file(kOtherId), real(target));

    // The same rule for claude, and a linked project folder counts as a folder.
    fs::create_directories(logs_.claude_root() / "proj");
    fs::create_symlink(outside, logs_.claude_root() / "proj" / (std::string(kId) + ".jsonl"));
    EXPECT_EQ(claude_session_file(kId), std::nullopt);
    fs::create_directories(temp_.path() / "elsewhere");
    fs::create_directory_symlink(temp_.path() / "elsewhere", logs_.claude_root() / "linked");
    support::write_file(temp_.path() / "elsewhere" / (std::string(kOtherId) + ".jsonl"), "{}\n");
    EXPECT_EQ(claude_session_file(kOtherId), std::nullopt);  // resolves outside the root
    const fs::path inside = logs_.write_claude_log("-home-me-project", kOtherId, "{}\n");
    EXPECT_EQ(claude_session_file(kOtherId), real(inside));
}

TEST_F(SessionFiles, ClaudeProjectsInSortedOrder) {
    logs_.write_claude_log("b-project", kId, "{}\n");
    const fs::path first = logs_.write_claude_log("a-project", kId, "{}\n");
    logs_.write_claude_log(".hidden", kOtherId, "{}\n");
    fs::create_directories(logs_.claude_root() / "c" / (std::string(kOtherId) + ".jsonl"));
    EXPECT_EQ(claude_session_file(kId), real(first));
    EXPECT_EQ(claude_session_file(kOtherId), std::nullopt);
}

TEST_F(SessionFiles, TheCacheFollowsADeletedOrMovedLog) {
    const fs::path log = logs_.write_codex_log("2024/05/01", "s", kId, "{}\n");
    EXPECT_EQ(find_session_file("codex", kId), real(log));
    EXPECT_EQ(find_session_file("codex", kId), real(log));  // a hit
    fs::remove(log);
    EXPECT_EQ(find_session_file("codex", kId), std::nullopt);
    const fs::path moved = logs_.write_codex_log("2024/06/01", "s", kId, "{}\n");
    EXPECT_EQ(find_session_file("codex", kId), real(moved));
    // A cached path that became a folder is no hit either.
    fs::remove(moved);
    fs::create_directory(moved);
    EXPECT_EQ(find_session_file("codex", kId), std::nullopt);

    const fs::path claude = logs_.write_claude_log("p", kId, "{}\n");
    EXPECT_EQ(find_session_file("claude", kId), real(claude));
    for (const char* agent : {"Codex", "CLAUDE", "gemini", "", "claude "})
        EXPECT_EQ(find_session_file(agent, kId), std::nullopt) << agent;
}

TEST_F(SessionFiles, AnUnfitIdIsRefusedBeforeAnySearch) {
    // Logs named by the unfit ids themselves: a search would find them.
    const std::string upper = "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
    const std::string blank = std::string(" ") + kId;
    for (const std::string& id : {upper, blank}) {
        logs_.write_codex_log("2024/05/01", "s", id, "{}\n");
        logs_.write_claude_log("p", id, "{}\n");
        EXPECT_EQ(codex_session_file(id), std::nullopt) << id;
        EXPECT_EQ(claude_session_file(id), std::nullopt) << id;
        EXPECT_EQ(find_session_file("codex", id), std::nullopt) << id;
    }
}

TEST_F(SessionFiles, RootsFromTheEnvironment) {
    EXPECT_EQ(codex_sessions_dir(), logs_.codex_root().string());
    EXPECT_EQ(claude_projects_dir(), logs_.claude_root().string());
    support::ScopedEnv home("HOME", "/home/someone/");
    {
        support::ScopedEnv empty("VESK_CODEX_SESSIONS", "");
        EXPECT_EQ(codex_sessions_dir(), "/home/someone/.codex/sessions");
    }
    {
        support::ScopedEnv tilde("VESK_CLAUDE_PROJECTS", "~/projects");
        EXPECT_EQ(claude_projects_dir(), "~/projects");
    }
    {
        support::ScopedEnv unset("VESK_CLAUDE_PROJECTS", std::nullopt);
        EXPECT_EQ(claude_projects_dir(), "/home/someone/.claude/projects");
        support::ScopedEnv bad("VESK_CODEX_SESSIONS", "/x/\xFF");
        EXPECT_EQ(codex_sessions_dir(), "/home/someone/.codex/sessions");
    }
}

TEST_F(SessionFiles, ListingsAreSortedVisibleAndUtf8) {
    const fs::path dir = temp_.path() / "listing";
    fs::create_directories(dir / "b-dir");
    fs::create_directories(dir / ".hidden-dir");
    support::write_file(dir / "a-file", "");
    support::write_file(dir / "B-file", "");
    support::write_file(dir / "bad-\xFF", "");
    fs::create_directory_symlink(dir / "b-dir", dir / "c-link");
    fs::create_symlink(dir / "missing", dir / "d-broken");
    EXPECT_EQ(list_dir_entries(dir.string(), false),
              (std::vector<std::string>{"B-file", "a-file", "b-dir", "c-link", "d-broken"}));
    EXPECT_EQ(list_dir_entries(dir.string(), true), (std::vector<std::string>{"b-dir", "c-link"}));
    EXPECT_TRUE(list_dir_entries((dir / "nothing").string(), false).empty());
}

TEST_F(SessionFiles, PaneHasSessionFile) {
    logs_.write_claude_log("p", kId, "{}\n");
    const std::string id(kId);
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"agent_session": {"kind": "id", "agent": "claude", "value": ")" + id + R"("}})", true},
        {R"({"agent_session": {"kind": "id", "agent": "codex", "value": ")" + id + R"("}})", false},
        {R"({"agent_session": {"kind": "name", "agent": "claude", "value": ")" + id + R"("}})", false},
        {R"({"agent_session": {"agent": "claude", "value": ")" + id + R"("}})", false},
        {R"({"agent_session": {"kind": "id", "agent": 7, "value": ")" + id + R"("}})", false},
        {R"({"agent_session": {"kind": "id", "agent": "claude"}})", false},
        {R"({"agent_session": null})", false},
        {R"({"agent_session": [1]})", false},
        {R"({})", false},
        {R"("pane")", false},
    };
    for (const auto& [pane, want] : cases) EXPECT_EQ(pane_has_session_file(Json::parse(pane)), want) << pane;
}

}  // namespace
}  // namespace vesk
