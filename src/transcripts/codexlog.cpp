// The Codex rollout log parser; see codexlog.h.
#include "transcripts/codexlog.h"

#include <array>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/pytext.h"

namespace vesk {

namespace {

// User messages that carry the client's instructions and context, not the user's words.
constexpr std::array<std::string_view, 6> kDroppedUserPrefixes = {
    "<user_instructions>", "<environment_context>", "<skills_instructions>",
    "# AGENTS.md instructions", "<INSTRUCTIONS>", "<turn_aborted>",
};

enum class PayloadKind { Other, Message, ToolCall, ToolOutput };

PayloadKind payload_kind(std::string_view type) {
    if (type == "message") return PayloadKind::Message;
    if (type == "function_call" || type == "custom_tool_call" || type == "local_shell_call")
        return PayloadKind::ToolCall;
    if (type == "function_call_output" || type == "custom_tool_call_output" ||
        type == "local_shell_call_output")
        return PayloadKind::ToolOutput;
    return PayloadKind::Other;
}

std::string_view text_or_empty(const Json& value) {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

void read_message(const Json& record, const Json& payload, std::string_view role,
                  std::vector<Json>& entries) {
    if (role != "user" && role != "assistant") return;
    std::string joined;
    bool first = true;
    if (const Json& content = py_get(payload, "content"); content.is_array()) {
        for (const Json& block : content) {
            const std::string_view type = text_or_empty(py_get(block, "type"));
            if (type != "input_text" && type != "output_text") continue;
            if (!first) joined += '\n';
            joined += py_str_or_empty(py_get(block, "text"));
            first = false;
        }
    }
    const std::string_view text = py_strip(joined);
    if (text.empty()) return;
    if (role == "user" && starts_with_any(text, kDroppedUserPrefixes)) return;
    const Json& payload_id = py_get(payload, "id");
    const Json& id = py_bool(payload_id) ? payload_id : py_get(record, "ordinal");
    entries.push_back(message_entry("m/" + py_str(id), role, clip_text(text, kEntryTextLimit)));
}

void read_tool_call(const Json& payload, std::vector<Json>& entries, ToolIndex& index) {
    const Json& call_id_value = py_get(payload, "call_id");
    std::string call_id = py_str_or_empty(py_bool(call_id_value) ? call_id_value : py_get(payload, "id"));
    const Json* raw = &py_get(payload, "arguments");
    if (!py_bool(*raw)) raw = &py_get(payload, "input");
    if (!py_bool(*raw)) raw = &py_get(payload, "action");
    const Json input = codex_tool_input(*raw);
    entries.push_back(tool_entry("t/" + call_id, py_str_or_default(py_get(payload, "name"), "shell"),
                                 tool_input_summary(input)));
    index[std::move(call_id)] = entries.size() - 1;
}

void read_tool_output(const Json& payload, std::vector<Json>& entries, const ToolIndex& index) {
    const std::string call_id = py_str_or_empty(py_get(payload, "call_id"));
    const Json* output = &py_get(payload, "output");
    static const Json kEmptyText = "";
    if (output->is_object()) {
        const Json& content = py_get(*output, "content");
        const Json& inner = py_get(*output, "output");
        output = py_bool(content) ? &content : py_bool(inner) ? &inner : &kEmptyText;
    }
    const std::string text = py_str_or_empty(*output);
    join_tool_result(entries, index, call_id, clip_text(py_strip(text), kEntryResultLimit),
                     std::nullopt);
}

}  // namespace

Json codex_tool_input(const Json& raw) {
    Json input;
    if (raw.is_string()) {
        auto parsed = parse_json_document(raw.get_ref<const std::string&>());
        if (Json* value = std::get_if<Json>(&parsed)) {
            input = std::move(*value);
        } else {
            input = Json::object();
            input["command"] = raw;
        }
    } else {
        input = raw;
    }
    if (!input.is_object()) return input;
    if (const Json& cmd = py_get(input, "cmd"); cmd.is_string()) {
        Json text = cmd;
        input["command"] = std::move(text);
    }
    if (auto command_it = input.find("command"); command_it != input.end() && command_it->is_array()) {
        *command_it = py_join(" ", py_str_list(*command_it));
    }
    return input;
}

std::vector<Json> parse_codex_transcript(const TranscriptLines& lines) {
    std::vector<Json> entries;
    ToolIndex index;
    static const Json kEmptyObject = Json::object();
    for (std::string_view line : lines) {
        auto parsed = parse_json_document(line);
        Json* record = std::get_if<Json>(&parsed);
        if (record == nullptr || !record->is_object()) continue;
        if (text_or_empty(py_get(*record, "type")) != "response_item") continue;
        const Json& payload_value = py_get(*record, "payload");
        const Json& payload = payload_value.is_object() ? payload_value : kEmptyObject;
        const std::string_view role = text_or_empty(py_get(payload, "role"));
        switch (payload_kind(text_or_empty(py_get(payload, "type")))) {
            case PayloadKind::Message: read_message(*record, payload, role, entries); break;
            case PayloadKind::ToolCall: read_tool_call(payload, entries, index); break;
            case PayloadKind::ToolOutput: read_tool_output(payload, entries, index); break;
            case PayloadKind::Other: break;
        }
    }
    return entries;
}

}  // namespace vesk
