// Command and skill discovery over fixture homes and projects made in a temporary folder: the
// naming of each kind of root, which root wins, the limits, links, pipes, and the answer's size.
#include "files/commandscan.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/controlmessage.h"
#include "support/agent_env.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CommandScan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        root_ = fs::canonical(temp_.path()).string();
        home_ = root_ + "/home";
        project_ = root_ + "/proj";
        fs::create_directories(home_);
        fs::create_directories(project_);
        scope_ = std::make_unique<support::AgentHomeScope>(home_);
    }

    // Writes `text` at `rel` below `base`, making the folders on the way.
    static void put(const std::string& base, const std::string& rel, const std::string& text = "") {
        const fs::path path = fs::path(base) / rel;
        fs::create_directories(path.parent_path());
        support::write_file(path, text);
    }
    static std::string front(const std::string& body) { return "---\n" + body + "\n---\nbody\n"; }

    std::vector<Json> scan(AgentKind kind, bool with_project = true) {
        return scan_agent_commands_task(kind, with_project ? std::optional<std::string>(project_) : std::nullopt);
    }
    // name → source of every entry, in order.
    std::vector<std::pair<std::string, std::string>> listed(AgentKind kind, bool with_project = true) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const Json& e : scan(kind, with_project)) out.emplace_back(e["name"], e["source"]);
        return out;
    }
    std::vector<std::string> names(AgentKind kind, bool with_project = true) {
        std::vector<std::string> out;
        for (const Json& e : scan(kind, with_project)) out.push_back(e["name"]);
        return out;
    }
    Json entry(AgentKind kind, const std::string& name) {
        for (const Json& e : scan(kind)) {
            if (e["name"] == name) return e;
        }
        return Json();
    }

    support::TempDir temp_{"vesk-commandscan"};
    std::string root_, home_, project_;
    std::unique_ptr<support::AgentHomeScope> scope_;
};

using Listed = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

TEST_F(CommandScan, ProjectOverUserExceptForQoder) {
    put(project_, ".claude/commands/review.md", front("description: the project's"));
    put(home_, ".claude/commands/review.md", front("description: mine"));
    put(home_, ".claude/commands/git/commit.md", front("description: Commit\nargument-hint: [msg]"));
    EXPECT_EQ(listed(AgentKind::Claude), (Listed{{"git:commit", "user"}, {"review", "project"}}));
    EXPECT_EQ(entry(AgentKind::Claude, "git:commit"),
              Json::parse(R"({"name": "git:commit", "description": "Commit", "argumentHint": "[msg]", "source": "user"})"));
    EXPECT_EQ(listed(AgentKind::Claude, false), (Listed{{"git:commit", "user"}, {"review", "user"}}));

    put(project_, ".qoder/commands/review.md");
    put(home_, ".qoder/commands/review.md");
    EXPECT_EQ(listed(AgentKind::Qodercli), (Listed{{"review", "user"}}));
    // opencode joins the parts of a name with "/".
    put(project_, ".opencode/command/git/commit.md");
    EXPECT_EQ(names(AgentKind::Opencode), Names{"git/commit"});
}

TEST_F(CommandScan, TreesAreReadThreeFoldersDeep) {
    put(project_, ".claude/commands/a/b/c/deep.md");
    put(project_, ".claude/commands/a/b/c/d/deeper.md");
    put(project_, ".claude/commands/hidden.md", front("user-invocable: false"));
    put(project_, ".claude/commands/notes.txt");
    put(project_, ".claude/commands/.secret/x.md");
    put(project_, ".claude/commands/bad name/x.md");
    EXPECT_EQ(names(AgentKind::Claude), Names{"a:b:c:deep"});
}

TEST_F(CommandScan, PromptsAreNamedByTheirFiles) {
    for (const char* name : {"fix.md", ".hidden.md", "Fix.MD", "a b.md", "-dash.md", "x.md.txt"})
        put(home_, std::string(".codex/prompts/") + name, front("name: other\nuser-invocable: false"));
    EXPECT_EQ(names(AgentKind::Codex), Names{"prompts:fix"});
}

TEST_F(CommandScan, Skills) {
    put(home_, ".claude/skills/pdf/SKILL.md", front("description: Read PDFs"));
    put(home_, ".claude/skills/renamed/SKILL.md", front("name: better-name\ndescription: x"));
    put(home_, ".claude/skills/off/SKILL.md", front("user-invocable: no"));
    put(home_, ".claude/skills/empty-folder/other.md");
    put(home_, ".claude/skills/loose.md", front("name: loose"));  // not mixed: a file is no skill
    EXPECT_EQ(names(AgentKind::Claude), (Names{"better-name", "pdf"}));

    // qwen's skills are strict: a valid name and a description, or nothing.
    put(home_, ".qwen/skills/a/SKILL.md", front("name: alpha\ndescription: does a"));
    put(home_, ".qwen/skills/b/SKILL.md", front("description: no name"));
    put(home_, ".qwen/skills/c/SKILL.md", front("name: gamma"));
    put(home_, ".qwen/skills/d/SKILL.md", front("name: bad name\ndescription: x"));
    EXPECT_EQ(names(AgentKind::Qwen), Names{"alpha"});

    // pi is mixed and strict, kimi mixed only; both put "skill:" first.
    put(project_, ".pi/skills/my-tool.md", front("name: tool\ndescription: a tool"));
    put(project_, ".pi/skills/no-desc.md", front("name: nd"));
    EXPECT_EQ(names(AgentKind::Pi), Names{"skill:tool"});
    put(project_, ".kimi/skills/my-tool.md", front("description: a tool"));
    EXPECT_EQ(names(AgentKind::Kimi), Names{"skill:my-tool"});

    // A qodercli tree: a folder holding SKILL.md is one entry, SKILL.md itself is no command.
    put(home_, ".qoder/commands/deploy/SKILL.md", front("name: ignored"));
    put(home_, ".qoder/commands/deploy/inner.md");
    put(home_, ".qoder/commands/SKILL.md");
    put(home_, ".qoder/commands/ops/SKILL.md", front("user-invocable: false"));
    EXPECT_EQ(names(AgentKind::Qodercli), Names{"deploy"});
}

TEST_F(CommandScan, NameRules) {
    const std::string chinese = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "中";
        return s;
    }();
    EXPECT_TRUE(valid_command_name(chinese));
    EXPECT_FALSE(valid_command_name(chinese + "中"));
    EXPECT_TRUE(valid_command_name(std::string(64, 'a')));
    EXPECT_FALSE(valid_command_name(std::string(65, 'a')));
    for (const char* bad : {"", "-x", ".x", "a b", "a/b", "a:b", "a\xFF"}) EXPECT_FALSE(valid_command_name(bad)) << bad;
    for (const char* good : {"x-y_z.1", "Ⅻ", "٣", "½"}) EXPECT_TRUE(valid_command_name(good)) << good;
}

TEST_F(CommandScan, OneLineTexts) {
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
        {"  a\tb\n\nc  ", 10, "a b c"},
        {"x\x01y\xC2\x85z", 10, "x y z"},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef\xE2\x80\xA6"},
        {"abcde fg", 6, "abcde \xE2\x80\xA6"},
        {"abcdef  g", 6, "abcdef\xE2\x80\xA6"},
        {"中文中文", 3, "中文中\xE2\x80\xA6"},
        {"", 5, ""},
    };
    for (const auto& [text, limit, expected] : cases) EXPECT_EQ(one_line_text(text, limit), expected) << text;
    put(home_, ".claude/commands/long.md", front("description: " + std::string(400, 'd') + "\nargument-hint: \"a\\tb\""));
    const Json long_entry = entry(AgentKind::Claude, "long");
    EXPECT_EQ(long_entry["description"], std::string(300, 'd') + "\xE2\x80\xA6");
    EXPECT_EQ(long_entry["argumentHint"], "a b");
}

TEST_F(CommandScan, FolderListingLimits) {
    // 2,500 names: of the first 2,000 read only the first 500 in byte order are looked at, so
    // a command sorting after the junk is never seen.
    const std::string prompts = home_ + "/.codex/prompts";
    fs::create_directories(prompts);
    for (int i = 0; i < 2499; ++i) support::write_file(prompts + "/a" + std::to_string(10000 + i), "");
    put(prompts, "zz.md");
    EXPECT_TRUE(names(AgentKind::Codex).empty());
    for (int i = 0; i < 2000; ++i) fs::remove(prompts + "/a" + std::to_string(10000 + i));
    EXPECT_EQ(names(AgentKind::Codex), Names{"prompts:zz"});
}

TEST_F(CommandScan, ScanBudgets) {
    const std::string prompts = home_ + "/.codex/prompts";
    for (int i = 0; i < 320; ++i) put(prompts, "p" + std::to_string(1000 + i) + ".md");
    const Names first = names(AgentKind::Codex);
    ASSERT_EQ(first.size(), 300u);
    EXPECT_EQ(first.front(), "prompts:p1000");
    EXPECT_EQ(first.back(), "prompts:p1299");

    // Ten folders of 500 entries spend the 5,000 examined entries: the eleventh and a command
    // after it are never looked at.
    const std::string tree = project_ + "/.claude/commands";
    for (int d = 0; d < 11; ++d) {
        const std::string folder = tree + "/d" + std::to_string(10 + d);
        fs::create_directories(folder);
        for (int i = 0; i < 499; ++i) support::write_file(folder + "/j" + std::to_string(1000 + i), "");
    }
    put(tree, "d10/a.md");
    put(tree, "d20/b.md");
    put(tree, "zlast.md");
    put(home_, ".claude/commands/user.md");  // a later root: the budget is spent for it too
    EXPECT_EQ(names(AgentKind::Claude), Names{"d10:a"});
}

TEST_F(CommandScan, PipesNeverHoldTheScan) {
    ASSERT_EQ(::mkfifo((project_ + "/x.md").c_str(), 0600), 0);
    fs::create_directories(project_ + "/.claude/commands");
    fs::create_directories(project_ + "/.claude/skills/piped");
    ASSERT_EQ(::mkfifo((project_ + "/.claude/commands/x.md").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((project_ + "/.claude/commands/SKILL.md").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((project_ + "/.claude/skills/piped/SKILL.md").c_str(), 0600), 0);
    fs::create_directories(home_ + "/.codex/prompts");
    ASSERT_EQ(::mkfifo((home_ + "/.codex/prompts/p.md").c_str(), 0600), 0);
    fs::create_directories(project_ + "/.qoder/commands/deploy");
    ASSERT_EQ(::mkfifo((project_ + "/.qoder/commands/deploy/SKILL.md").c_str(), 0600), 0);
    // An open that waited for a writer would never return: the answers below come at all.
    // In a tree a pipe is listed like a file that cannot be read; skills and prompts skip it.
    EXPECT_EQ(scan(AgentKind::Claude),
              (std::vector<Json>{
                  Json::parse(R"({"name": "SKILL", "description": "", "argumentHint": "", "source": "project"})"),
                  Json::parse(R"({"name": "x", "description": "", "argumentHint": "", "source": "project"})")}));
    EXPECT_EQ(names(AgentKind::Qodercli), Names{"deploy"});
    EXPECT_TRUE(names(AgentKind::Codex).empty());
    EXPECT_FALSE(read_command_file(project_ + "/x.md"));
}

TEST_F(CommandScan, Links) {
    const std::string outside = root_ + "/outside";
    put(outside, "cmds/out.md");
    put(home_, "elsewhere/linked.md");
    // A project root that leads out of the project gives nothing.
    fs::create_directories(project_ + "/.claude");
    fs::create_directory_symlink(outside + "/cmds", project_ + "/.claude/commands");
    // A user root that is a link is read at its target; a file link may lead anywhere in home.
    fs::create_directories(home_ + "/.claude");
    fs::create_directories(home_ + "/real-commands");
    fs::create_directory_symlink(home_ + "/real-commands", home_ + "/.claude/commands");
    put(home_, "real-commands/own.md");
    fs::create_symlink(home_ + "/elsewhere/linked.md", home_ + "/real-commands/inhome.md");
    fs::create_symlink(outside + "/cmds/out.md", home_ + "/real-commands/escape.md");
    EXPECT_EQ(listed(AgentKind::Claude), (Listed{{"inhome", "user"}, {"own", "user"}}));
    // A project's file may not lead out of its root folder.
    fs::remove(project_ + "/.claude/commands");
    put(project_, ".claude/commands/own.md");
    put(project_, "elsewhere.md");
    fs::create_symlink(project_ + "/elsewhere.md", project_ + "/.claude/commands/link.md");
    EXPECT_EQ(listed(AgentKind::Claude), (Listed{{"inhome", "user"}, {"own", "project"}}));
}

TEST_F(CommandScan, SensitiveFoldersAreSkipped) {
    put(home_, ".ssh/cmds/x.md");
    fs::create_directories(home_ + "/.claude");
    fs::create_directory_symlink(home_ + "/.ssh/cmds", home_ + "/.claude/commands");
    EXPECT_TRUE(names(AgentKind::Claude).empty());
}

std::vector<Json> entries_of_size(std::size_t target) {
    std::vector<Json> entries;
    for (int i = 0; i < 150; ++i) {
        entries.push_back({{"name", "n" + std::to_string(1000 + i)},
                           {"description", std::string(380, 'd')},
                           {"argumentHint", ""},
                           {"source", i % 2 ? "user" : "project"}});
    }
    Json array(entries);
    const std::size_t size = commands_payload_size(array);
    EXPECT_LE(size, target);
    entries.back()["argumentHint"] = std::string(target - size, 'h');
    return entries;
}

TEST_F(CommandScan, AnswerSizeBound) {
    std::vector<Json> exact = entries_of_size(kCommandsAnswerBound);
    Json array(exact);
    Json wrapped = Json::object();
    wrapped["commands"] = array;
    EXPECT_EQ(commands_payload_size(array), kCommandsAnswerBound);
    EXPECT_EQ(control_message_bytes(wrapped).size(), kCommandsAnswerBound);
    EXPECT_EQ(array.size(), 150u);  // lent and given back

    const Json whole = command_entries_json(AgentKind::Claude, exact);
    EXPECT_EQ(whole["agent"], "claude");
    EXPECT_FALSE(whole.contains("truncated"));
    EXPECT_EQ(whole["commands"].size(), 150u);

    std::vector<Json> over = entries_of_size(kCommandsAnswerBound + 1);
    const Json shrunk = command_entries_json(AgentKind::Pi, over);
    EXPECT_EQ(shrunk["truncated"], true);
    EXPECT_EQ(shrunk["commands"][0]["description"], std::string(60, 'd') + "\xE2\x80\xA6");
    // Cut descriptions alone bring it under the bound: nothing is dropped.
    EXPECT_EQ(shrunk["commands"].size(), 150u);

    // Too large even with short descriptions: user entries go from the end first.
    for (Json& e : over) e["argumentHint"] = std::string(500, 'h');
    const Json dropped = command_entries_json(AgentKind::Pi, over);
    EXPECT_EQ(dropped["truncated"], true);
    Json kept = dropped["commands"];
    EXPECT_LE(commands_payload_size(kept), kCommandsAnswerBound);
    std::size_t users = 0;
    for (const Json& e : kept) users += e["source"] == "user";
    EXPECT_LT(kept.size(), 150u);
    EXPECT_EQ(kept.size() - users, 75u) << "project entries are dropped only once no user entry is left";
    EXPECT_EQ(dropped.size(), 3u);
}

}  // namespace
}  // namespace vesk
