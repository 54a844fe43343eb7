// The Claude Code log parser on records that python3 writes, case by case: the entry shapes
// and ids, the records and user texts left out, tool results joined to their calls.
#include "transcripts/claudelog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "support/agent_logs.h"
#include "support/strings.h"

namespace vesk {
namespace {

struct Case {
    const char* name;
    std::vector<std::string> records;  // Python expressions
    const char* want;                  // the entries, as json.dumps prints them
};

std::string user_block(const std::string& text) {
    return "{'type': 'user', 'uuid': 'u', 'message': {'content': [{'type': 'text', 'text': " +
           support::py_text(text) + "}]}}";
}

TEST(ClaudeLog, CasesAgainstTheirEntries) {
    VESK_SKIP_WITHOUT_PYTHON();
    const std::vector<Case> cases = {
        {"plain string content",
         {"{'type': 'user', 'uuid': 'u1', 'message': {'content': 'hello'}}"},
         R"([{"id": "u1/0", "role": "user", "text": "hello"}])"},
        {"thinking, text and tool_use",
         {"{'type': 'assistant', 'uuid': 'a1', 'message': {'content': ["
          "{'type': 'thinking', 'thinking': 'hm'}, {'type': 'text', 'text': ' Done. '},"
          "{'type': 'tool_use', 'id': 'toolu_1', 'name': 'Bash', 'input': {'command': 'ls -la'}}]}}"},
         R"([{"id": "a1/1", "role": "assistant", "text": "Done."}, )"
         R"({"id": "t/toolu_1", "role": "tool", "tool": "Bash", "detail": "ls -la"}])"},
        {"sidechain and meta records are skipped on any truthy value",
         {"{'type': 'user', 'uuid': 's1', 'isSidechain': True, 'message': {'content': 'a'}}",
          "{'type': 'user', 'uuid': 's2', 'isSidechain': 1, 'message': {'content': 'b'}}",
          "{'type': 'user', 'uuid': 's3', 'isMeta': 'yes', 'message': {'content': 'c'}}",
          "{'type': 'user', 'uuid': 's4', 'isSidechain': False, 'isMeta': 0, 'message': {'content': 'd'}}",
          "{'type': 'user', 'uuid': 's5', 'isSidechain': '', 'message': {'content': 'e'}}"},
         R"([{"id": "s4/0", "role": "user", "text": "d"}, {"id": "s5/0", "role": "user", "text": "e"}])"},
        {"assistant content as a plain string gives nothing",
         {"{'type': 'assistant', 'uuid': 'a', 'message': {'content': 'words'}}"}, "[]"},
        {"each dropped prefix, after stripping; a look-alike in other case stays",
         {user_block("   <command-name>/clear</command-name>"), user_block("<local-commandX"),
          user_block("<bash-input>ls</bash-input>"), user_block("<system-reminder>x"),
          user_block("Caveat: The messages below were generated"),
          user_block("Base directory for this skill: /x"), user_block("[Request interrupted by user]"),
          user_block("Caveat: the messages below")},
         R"([{"id": "u/0", "role": "user", "text": "Caveat: the messages below"}])"},
        {"a tool call without id is indexed under the empty text",
         {"{'type': 'assistant', 'uuid': 'a2', 'message': {'content': [{'type': 'tool_use', 'input': 'x'}]}}",
          "{'type': 'user', 'uuid': 'u2', 'message': {'content': [{'type': 'tool_result', 'content': 'ok'}]}}"},
         R"([{"id": "t/a2/0", "role": "tool", "tool": "tool", "detail": "", "result": "ok", "error": false}])"},
        {"result bodies: text blocks joined, None for a null text; a second result replaces both",
         {"{'type': 'assistant', 'uuid': 'a', 'message': {'content': [{'type': 'tool_use', 'id': 'k', 'name': 'Read', "
          "'input': {'file_path': '/etc/hosts'}}]}}",
          "{'type': 'user', 'uuid': 'u', 'message': {'content': [{'type': 'tool_result', 'tool_use_id': 'k', "
          "'is_error': True, 'content': [{'type': 'image'}, {'type': 'text', 'text': 'a'}, {'type': 'text', 'text': 'b'}]}]}}",
          "{'type': 'user', 'uuid': 'v', 'message': {'content': [{'type': 'tool_result', 'tool_use_id': 'k', "
          "'content': [{'type': 'text', 'text': None}, 'junk', {'type': 'text'}]}]}}"},
         R"([{"id": "t/k", "role": "tool", "tool": "Read", "detail": "/etc/hosts", "result": "None", "error": false}])"},
        {"an error result keeps its flag",
         {"{'type': 'assistant', 'uuid': 'a', 'message': {'content': [{'type': 'tool_use', 'id': 'k'}]}}",
          "{'type': 'user', 'uuid': 'u', 'message': {'content': [{'type': 'tool_result', 'tool_use_id': 'k', "
          "'is_error': True, 'content': ' boom '}]}}"},
         R"([{"id": "t/k", "role": "tool", "tool": "tool", "detail": "", "result": "boom", "error": true}])"},
        {"a result for a call outside the window becomes a result entry; one without id is dropped",
         {"{'type': 'user', 'uuid': 'u', 'message': {'content': [{'type': 'tool_result', 'tool_use_id': 'gone', "
          "'content': 42}, {'type': 'tool_result', 'content': 'lost'}]}}"},
         R"([{"id": "t/gone", "role": "result", "result": "", "error": false}])"},
        {"lines that are no record stop nothing; unknown types and blocks count for positions",
         {"42", "[]", "'not json'", "{'type': 'summary', 'summary': 'x'}",
          "{'type': 'user', 'message': {'content': [{'type': 'image'}, 7, {'type': 'text', 'text': 'hi'}]}}"},
         R"([{"id": "/2", "role": "user", "text": "hi"}])"},
        {"names and ids that are not texts take their Python text",
         {"{'type': 'assistant', 'uuid': 5, 'message': {'content': [{'type': 'tool_use', 'id': 9, 'name': ['a']}]}}",
          "{'type': 'user', 'uuid': 'u', 'message': {'content': [{'type': 'tool_result', 'tool_use_id': 9, 'content': 'r'}]}}"},
         R"([{"id": "t/9", "role": "tool", "tool": "['a']", "detail": "", "result": "r", "error": false}])"},
    };
    for (const Case& c : cases) EXPECT_EQ(support::parsed_entries_text(parse_claude_transcript, c.records), c.want) << c.name;
}

TEST(ClaudeLog, BrokenLinesAreSkipped) {
    VESK_SKIP_WITHOUT_PYTHON();
    const std::string good = support::json_lines({support::claude_user_text("u1", "hello")});
    const std::string truncated = good.substr(0, good.size() / 2);
    const std::vector<std::string> lines = {truncated, "", "{\"type\": \"user\"", good.substr(0, good.size() - 1)};
    TranscriptLines views(lines.begin(), lines.end());
    const auto entries = parse_claude_transcript(views);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["id"], "u1/0");
}

TEST(ClaudeLog, MessageTextsAreClippedAtTwelveThousandCharacters) {
    VESK_SKIP_WITHOUT_PYTHON();
    // Two-byte characters, so a cut inside a character would show.
    const std::string exact = [] {
        std::string s;
        for (int i = 0; i < 12000; ++i) s += "\xC3\xA9";
        return s;
    }();
    const std::string longer = exact + "x";
    const std::vector<std::string> lines = support::split(
        support::json_lines({support::claude_user_text("a", exact), support::claude_assistant_text("b", longer)}), '\n');
    TranscriptLines views(lines.begin(), lines.end());
    const auto entries = parse_claude_transcript(views);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["text"], exact);
    EXPECT_EQ(entries[1]["text"], exact + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace vesk
