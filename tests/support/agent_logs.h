// Session logs of the coding agents for tests: records made by python3's json module (so the
// bytes are those a real writer gives, raw UTF-8 included), written as JSON lines into fixture
// trees of the two layouts, the roots pointed at them through VESK_CLAUDE_PROJECTS and
// VESK_CODEX_SESSIONS for as long as the fixture lives:
//   claude  <base>/claude-projects/<project>/<session id>.jsonl
//   codex   <base>/codex-sessions/<yyyy>/<mm>/<dd>/rollout-<stamp>-<session id>.jsonl
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "support/python_oracle.h"
#include "support/strings.h"
#include "support/temp_home.h"
#include "transcripts/entries.h"

namespace vesk::support {

// A Python (and JSON) literal of a text, for building record expressions.
inline std::string py_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The JSON lines of `records`, each a Python expression (a dict literal, say) dumped by
// json.dumps(..., ensure_ascii=False), each line ended by "\n".
inline std::string json_lines(const std::vector<std::string>& records) {
    std::string input;
    for (const std::string& record : records) input += record + "\n";
    return run_python(
        "import json, sys\n"
        "for expr in sys.stdin.buffer.read().decode().split('\\n')[:-1]:\n"
        "    sys.stdout.buffer.write((json.dumps(eval(expr), ensure_ascii=False) + '\\n').encode())\n",
        input);
}

// `count` JSON lines of the Python expression `record_of_i`, evaluated with i from 0 up.
inline std::string json_lines_of(std::string_view record_of_i, std::size_t count) {
    return run_python_args(
        "import json, sys\n"
        "expr, n = sys.argv[1], int(sys.argv[2])\n"
        "sys.stdout.buffer.write(''.join(json.dumps(eval(expr), ensure_ascii=False) + '\\n'\n"
        "                                 for i in range(n)).encode())\n",
        {std::string(record_of_i), std::to_string(count)});
}

// The entries `parser` makes of the lines of `records`, as json.dumps prints them (separators
// ", " and ": ", UTF-8 as it is).
inline std::string parsed_entries_text(TranscriptParser parser, const std::vector<std::string>& records) {
    const std::vector<std::string> lines = split(json_lines(records), '\n');
    const TranscriptLines views(lines.begin(), lines.end());
    return json_dumps(Json(parser(views)), kJsonPythonDefaultUnicode);
}

// Record expressions of the two formats.
inline std::string claude_user_text(std::string_view uuid, std::string_view text) {
    return "{'type': 'user', 'uuid': " + py_text(uuid) + ", 'message': {'role': 'user', 'content': " +
           py_text(text) + "}}";
}
inline std::string claude_assistant_text(std::string_view uuid, std::string_view text) {
    return "{'type': 'assistant', 'uuid': " + py_text(uuid) +
           ", 'message': {'role': 'assistant', 'content': [{'type': 'text', 'text': " + py_text(text) +
           "}]}}";
}
// The first record of a rollout log: where and when the session began.
inline std::string codex_session_meta(std::string_view id, std::string_view timestamp, std::string_view cwd) {
    return "{'timestamp': " + py_text(timestamp) + ", 'type': 'session_meta', 'payload': {'id': " +
           py_text(id) + ", 'timestamp': " + py_text(timestamp) + ", 'cwd': " + py_text(cwd) +
           ", 'originator': 'codex_cli_rs'}}";
}
inline std::string codex_message(std::string_view id, std::string_view role, std::string_view text) {
    const std::string block = role == "user" ? "input_text" : "output_text";
    return "{'type': 'response_item', 'payload': {'type': 'message', 'id': " + py_text(id) +
           ", 'role': " + py_text(role) + ", 'content': [{'type': '" + block + "', 'text': " +
           py_text(text) + "}]}}";
}

// The two log roots under `base`, made, and the variables that point at them.
class AgentLogs {
public:
    explicit AgentLogs(const std::filesystem::path& base)
        : claude_root_(base / "claude-projects"),
          codex_root_(base / "codex-sessions"),
          claude_env_("VESK_CLAUDE_PROJECTS", claude_root_.string()),
          codex_env_("VESK_CODEX_SESSIONS", codex_root_.string()) {
        std::filesystem::create_directories(claude_root_);
        std::filesystem::create_directories(codex_root_);
    }

    const std::filesystem::path& claude_root() const { return claude_root_; }
    const std::filesystem::path& codex_root() const { return codex_root_; }

    // <claude root>/<project>/<id>.jsonl holding `text`.
    std::filesystem::path write_claude_log(std::string_view project, std::string_view id,
                                           std::string_view text) const {
        const auto dir = claude_root_ / std::string(project);
        std::filesystem::create_directories(dir);
        const auto path = dir / (std::string(id) + ".jsonl");
        write_file(path, text);
        return path;
    }

    // <codex root>/<day>/rollout-<stamp>-<id>.jsonl holding `text`; `day` is "2024/05/01",
    // `stamp` "2024-05-01T09-30-00".
    std::filesystem::path write_codex_log(std::string_view day, std::string_view stamp, std::string_view id,
                                          std::string_view text) const {
        const auto dir = codex_root_ / std::string(day);
        std::filesystem::create_directories(dir);
        const auto path = dir / ("rollout-" + std::string(stamp) + "-" + std::string(id) + ".jsonl");
        write_file(path, text);
        return path;
    }

private:
    std::filesystem::path claude_root_;
    std::filesystem::path codex_root_;
    ScopedEnv claude_env_;
    ScopedEnv codex_env_;
};

}  // namespace vesk::support
