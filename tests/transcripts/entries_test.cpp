// What the two parsers share: clipping, the one-line summary of a tool's input, Python's
// str(value or default), and the joining of results to tool entries.
#include "transcripts/entries.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vesk {
namespace {

std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(TranscriptEntries, ClipCountsCharacters) {
    const std::string ellipsis = "\xE2\x80\xA6";
    EXPECT_EQ(clip_text(repeat("\xE4\xB8\xAD", 200), 200), repeat("\xE4\xB8\xAD", 200));
    EXPECT_EQ(clip_text(repeat("\xE4\xB8\xAD", 201), 200), repeat("\xE4\xB8\xAD", 200) + ellipsis);
    EXPECT_EQ(clip_text("", 600), "");
}

TEST(TranscriptEntries, ToolInputSummary) {
    struct Case {
        std::string input;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"({"command": "  \n\tls -la\nmake"})", "ls -la"},
        {R"({"file_path": "", "command": "make"})", "make"},
        {R"({"command": ["ls"], "pattern": "x"})", "x"},
        {R"({"skill": "pdf", "prompt": "  write\u2028more"})", "write"},
        {R"({"path": "a\u000bb", "description": "d"})", "a"},
        {R"({"other": "x", "description": " \u3000 "})", ""},
        {R"("ls")", ""},
        {R"(["ls"])", ""},
        {"null", ""},
        {R"({"query": ")" + repeat("q", 250) + "\"}", repeat("q", 200) + "\xE2\x80\xA6"},
    };
    for (const Case& c : cases) EXPECT_EQ(tool_input_summary(Json::parse(c.input)), c.want) << c.input;
}

TEST(TranscriptEntries, StrOrDefault) {
    EXPECT_EQ(py_str_or_default(Json(nullptr), "tool"), "tool");
    EXPECT_EQ(py_str_or_default(Json(""), "tool"), "tool");
    EXPECT_EQ(py_str_or_default(Json(0), "shell"), "shell");
    EXPECT_EQ(py_str_or_default(Json(42), "tool"), "42");
    EXPECT_EQ(py_str_or_default(Json::parse(R"(["a", "b"])"), "tool"), "['a', 'b']");
    EXPECT_EQ(py_str_or_default(Json("Bash"), "tool"), "Bash");
}

TEST(TranscriptEntries, ResultsJoinTheLatestToolOfTheirId) {
    std::vector<Json> entries;
    ToolIndex index;
    entries.push_back(tool_entry("t/k", "Bash", "ls"));
    index["k"] = 0;
    entries.push_back(tool_entry("t/k", "Bash", "pwd"));
    index["k"] = 1;
    join_tool_result(entries, index, "k", "out", true);
    join_tool_result(entries, index, "k", "again", false);
    join_tool_result(entries, index, "", "dropped", std::nullopt);
    join_tool_result(entries, index, "z", "orphan", std::nullopt);
    const std::string got = json_dumps(Json(entries), kJsonPythonDefaultUnicode);
    EXPECT_EQ(got,
              R"([{"id": "t/k", "role": "tool", "tool": "Bash", "detail": "ls"}, )"
              R"({"id": "t/k", "role": "tool", "tool": "Bash", "detail": "pwd", "result": "again", "error": false}, )"
              R"({"id": "t/z", "role": "result", "result": "orphan", "error": false}])");
}

}  // namespace
}  // namespace vesk
