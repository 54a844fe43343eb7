// What the process discovery reads of tavro's and lsof's answers and of a process's command
// line, as tables.
#include "transcripts/procreply.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

constexpr const char* kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

std::string processes_of(const std::string& list) {
    return R"({"result": {"process_info": {"foreground_processes": )" + list + "}}}";
}

TEST(ProcReply, ForegroundProcesses) {
    struct Case {
        std::string reply;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"not json", 0},
        {"[]", 0},
        {R"({"result": {}})", 0},
        {R"({"result": null, "process_info": {"foreground_processes": [{"pid": 1}]}})", 0},
        {R"({"result": {"process_info": null}})", 0},
        {R"({"result": {"process_info": {"foreground_processes": {"pid": 1}}}})", 0},
        {processes_of(R"([{"pid": 1}, {"pid": 2, "name": "codex"}])"), 2},
        {processes_of(R"([{"pid": 7.0}, {"pid": "8"}, {"pid": null}, {}, 5, {"pid": true}])"), 0},
        {processes_of(R"([{"pid": 9223372036854775807}, {"pid": 9223372036854775808}, {"pid": -3}])"), 2},
        // A reply that names the processes at the top level is no reply tavro gives.
        {R"({"process_info": {"foreground_processes": [{"pid": 1}]}})", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(foreground_processes(c.reply).size(), c.kept) << c.reply;

    // Twenty processes, the third with a float pid and the fifth with none: the first 16 of
    // the other 18.
    std::string list = "[";
    for (int i = 0; i < 20; ++i) {
        if (i) list += ", ";
        if (i == 2) list += R"({"pid": 7.0})";
        else if (i == 4) list += R"({"name": "x"})";
        else list += R"({"pid": )" + std::to_string(100 + i) + "}";
    }
    list += "]";
    const auto kept = foreground_processes(processes_of(list));
    ASSERT_EQ(kept.size(), 16u);
    EXPECT_EQ(kept[0]["pid"], 100);
    EXPECT_EQ(kept[2]["pid"], 103);
    EXPECT_EQ(kept[15]["pid"], 117);
}

TEST(ProcReply, LsofNameLines) {
    const std::string output =
        "p4242\nfcwd\nn/home/me/project\nf3\nn/home/me/.codex/sessions/2024/05/01/rollout-x.jsonl\r\n"
        "f4\nnsocket\nn\nn/\nx/not-a-name\nn/last line without end";
    EXPECT_EQ(lsof_open_paths(output),
              (std::vector<std::string>{"/home/me/project", "/home/me/.codex/sessions/2024/05/01/rollout-x.jsonl",
                                        "/", "/last line without end"}));
    EXPECT_TRUE(lsof_open_paths("").empty());
}

TEST(ProcReply, CodexProcesses) {
    struct Case {
        const char* process;
        bool codex;
    };
    const std::vector<Case> cases = {
        {R"({"name": "codex"})", true},
        {R"({"name": "node", "argv": ["/usr/local/bin/codex", "resume"]})", true},
        {R"({"name": "node", "argv": ["codex"]})", true},
        {R"({"name": "Codex", "argv": ["/usr/bin/codex.exe"]})", false},
        {R"({"name": "codex.exe", "argv": []})", false},
        {R"({"name": "node", "argv": ["/usr/bin/node", "/usr/bin/codex"]})", false},
        {R"({"argv": "codex"})", false},
        {R"({"argv": [["codex"]]})", false},
        {R"({"argv": [null]})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_codex_process(Json::parse(c.process)), c.codex) << c.process;
}

TEST(ProcReply, ResumedSessionIds) {
    const std::string id(kId);
    struct Case {
        std::string process;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {R"({"argv": ["/usr/local/bin/codex", "resume", "--yolo", ")" + id + R"("]})", id},
        {R"({"argv": ["codex", "resume", "--last"]})", std::nullopt},
        {R"({"argv": ["codex", ")" + id + R"(", "resume"]})", std::nullopt},
        {R"({"argv": ["codex", "exec", "resume", 5, ")" + id + R"(", "resume"]})", id},
        {R"({"argv": ["codex", "resume", "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"]})", std::nullopt},
        {R"({"argv": "codex resume"})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(codex_resume_id(Json::parse(c.process)), c.id) << c.process;
}

}  // namespace
}  // namespace vesk
