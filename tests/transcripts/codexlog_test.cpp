// The Codex rollout log parser on records that python3 writes, case by case: messages joined
// and filtered, tool inputs decoded, outputs joined to their calls.
#include "transcripts/codexlog.h"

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

std::string item(const std::string& payload, const std::string& extra = "") {
    return "{'type': 'response_item'" + extra + ", 'payload': " + payload + "}";
}

std::string user_message(const std::string& text) {
    return item("{'type': 'message', 'role': 'user', 'id': 'm', 'content': [{'type': 'input_text', 'text': " +
                support::py_text(text) + "}]}");
}

TEST(CodexLog, CasesAgainstTheirEntries) {
    VESK_SKIP_WITHOUT_PYTHON();
    const std::vector<Case> cases = {
        {"a message's text blocks are joined; other roles and blocks give nothing",
         {item("{'type': 'message', 'role': 'user', 'id': 'm1', 'content': [{'type': 'input_text', 'text': 'hello'}, "
               "{'type': 'input_image'}, {'type': 'input_text', 'text': 'world'}]}"),
          item("{'type': 'message', 'role': 'developer', 'id': 'm2', 'content': [{'type': 'input_text', 'text': 'x'}]}"),
          item("{'type': 'message', 'id': 'm3', 'content': [{'type': 'output_text', 'text': 'y'}]}"),
          item("{'type': 'message', 'role': 'assistant', 'id': 'm4', 'content': 'plain'}"),
          "{'type': 'event_msg', 'payload': {'type': 'message', 'role': 'user', 'content': "
          "[{'type': 'input_text', 'text': 'not an item'}]}}"},
         R"([{"id": "m/m1", "role": "user", "text": "hello\nworld"}])"},
        {"message ids: the payload's, else the record's ordinal, else None",
         {item("{'type': 'message', 'role': 'assistant', 'content': [{'type': 'output_text', 'text': 'a'}]}",
               ", 'ordinal': 7"),
          item("{'type': 'message', 'role': 'assistant', 'id': '', 'content': [{'type': 'output_text', 'text': 'b'}]}"),
          item("{'type': 'message', 'role': 'assistant', 'content': [{'type': 'output_text', 'text': 'c'}]}")},
         R"([{"id": "m/7", "role": "assistant", "text": "a"}, {"id": "m/None", "role": "assistant", "text": "b"}, )"
         R"({"id": "m/None", "role": "assistant", "text": "c"}])"},
        {"each dropped prefix on user messages; an assistant keeps it",
         {user_message("<user_instructions>x"), user_message(" <environment_context>\n<cwd>/</cwd>"),
          user_message("<skills_instructions>"), user_message("# AGENTS.md instructions for /x"),
          user_message("<INSTRUCTIONS>"), user_message("<turn_aborted>"),
          item("{'type': 'message', 'role': 'assistant', 'id': 'k', 'content': [{'type': 'output_text', "
               "'text': '<environment_context>'}]}")},
         R"([{"id": "m/k", "role": "assistant", "text": "<environment_context>"}])"},
        {"a list command from JSON arguments is joined with blanks",
         {item("{'type': 'function_call', 'name': 'shell', 'call_id': 'c1', "
               "'arguments': '{\"command\": [\"bash\", \"-lc\", \"ls\"], \"workdir\": \"/w\"}'}")},
         R"([{"id": "t/c1", "role": "tool", "tool": "shell", "detail": "bash -lc ls"}])"},
        {"an input that is not JSON is the command; its first line is the detail",
         {item("{'type': 'custom_tool_call', 'name': 'apply_patch', 'call_id': 'c2', "
               "'input': '*** Begin Patch\\n*** Update File: a.txt'}")},
         R"([{"id": "t/c2", "role": "tool", "tool": "apply_patch", "detail": "*** Begin Patch"}])"},
        {"an action object, cmd before the list, the default name, ids from id",
         {item("{'type': 'local_shell_call', 'id': 'c3', 'action': {'type': 'exec', 'command': ['git', 'status', 3]}}"),
          item("{'type': 'function_call', 'call_id': 'c4', 'arguments': {'cmd': 'ls', 'command': ['x']}}"),
          item("{'type': 'function_call', 'arguments': '[1, 2]'}")},
         R"([{"id": "t/c3", "role": "tool", "tool": "shell", "detail": "git status 3"}, )"
         R"({"id": "t/c4", "role": "tool", "tool": "shell", "detail": "ls"}, )"
         R"({"id": "t/", "role": "tool", "tool": "shell", "detail": ""}])"},
        {"outputs: joined without an error key; unknown ids become result entries",
         {item("{'type': 'function_call', 'name': 'shell', 'call_id': 'c5', 'arguments': '{\"cmd\": \"make\"}'}"),
          item("{'type': 'function_call_output', 'call_id': 'c5', 'output': {'content': '', 'output': ' built '}}"),
          item("{'type': 'function_call_output', 'call_id': 'c9', 'output': 'late'}"),
          item("{'type': 'custom_tool_call_output', 'call_id': 'c10', 'output': {'content': 0}}"),
          item("{'type': 'function_call_output', 'output': 'no call id'}")},
         R"([{"id": "t/c5", "role": "tool", "tool": "shell", "detail": "make", "result": "built"}, )"
         R"({"id": "t/c9", "role": "result", "result": "late", "error": false}, )"
         R"({"id": "t/c10", "role": "result", "result": "", "error": false}])"},
        {"an output without call id joins a call that had no id either; lists read as Python text",
         {item("{'type': 'function_call', 'name': 'shell', 'arguments': '{}'}"),
          item("{'type': 'local_shell_call_output', 'output': ['a', 1]}")},
         R"([{"id": "t/", "role": "tool", "tool": "shell", "detail": "", "result": "['a', 1]"}])"},
    };
    for (const Case& c : cases) EXPECT_EQ(support::parsed_entries_text(parse_codex_transcript, c.records), c.want) << c.name;
}

TEST(CodexLog, ToolInputDecoding) {
    struct InputCase {
        const char* raw;
        const char* want;
    };
    const std::vector<InputCase> cases = {
        {R"("{\"command\": [\"a\", null, 2.5]}")", R"({"command": "a None 2.5"})"},
        {R"("not json")", R"({"command": "not json"})"},
        {R"("[1]")", "[1]"},
        {R"({"cmd": 5, "command": "x"})", R"({"cmd": 5, "command": "x"})"},
        {R"({"cmd": "ls"})", R"({"cmd": "ls", "command": "ls"})"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        const Json raw = Json::parse(c.raw);
        EXPECT_EQ(json_dumps(codex_tool_input(raw), kJsonPythonDefaultUnicode), c.want) << c.raw;
    }
}

}  // namespace
}  // namespace vesk
