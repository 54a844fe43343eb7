// The Claude Code log parser; see claudelog.h.
#include "transcripts/claudelog.h"

#include <array>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/pytext.h"

namespace vesk {

namespace {

// User texts the client writes itself (command echoes, reminders, interruption marks).
// "<local-command" has no final hyphen: every text that starts with it goes.
constexpr std::array<std::string_view, 7> kDroppedUserPrefixes = {
    "<command-",
    "<local-command",
    "<bash-",
    "<system-reminder",
    "Caveat: The messages below",
    "Base directory for this skill",
    "[Request interrupted",
};

// The "type" of a block when it is a text; null when the element is no object or its type
// no text.
const std::string* block_type(const Json& block) {
    if (!block.is_object()) return nullptr;
    const Json& type = py_get(block, "type");
    return type.is_string() ? &type.get_ref<const std::string&>() : nullptr;
}

std::string block_position_id(const std::string& uuid, std::size_t i) {
    return uuid + "/" + std::to_string(i);
}

void read_assistant(const Json& content, const std::string& uuid, std::vector<Json>& entries,
                    ToolIndex& index) {
    if (!content.is_array()) return;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const Json& block = content[i];
        const std::string* type = block_type(block);
        if (type == nullptr) continue;
        if (*type == "tool_use") {
            const Json& id = py_get(block, "id");
            std::string call_id = py_str_or_default(id, block_position_id(uuid, i));
            entries.push_back(tool_entry("t/" + call_id, py_str_or_default(py_get(block, "name"), "tool"),
                                         tool_input_summary(py_get(block, "input"))));
            // Indexed under the block's own id: a call without one under the empty text.
            index[py_str_or_empty(id)] = entries.size() - 1;
        } else if (*type == "text") {
            const std::string text = py_str_or_empty(py_get(block, "text"));
            const std::string_view stripped = py_strip(text);
            if (stripped.empty()) continue;
            entries.push_back(message_entry(block_position_id(uuid, i), "assistant",
                                            clip_text(stripped, kEntryTextLimit)));
        }
    }
}

std::string tool_result_body(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return {};
    return py_join("\n", content_block_texts(content));
}

void read_user_block(const Json& block, std::size_t i, const std::string& uuid,
                     std::vector<Json>& entries, const ToolIndex& index) {
    const std::string* type = block_type(block);
    if (type == nullptr) return;
    if (*type == "tool_result") {
        const std::string call_id = py_str_or_empty(py_get(block, "tool_use_id"));
        const std::string body = tool_result_body(py_get(block, "content"));
        join_tool_result(entries, index, call_id, clip_text(py_strip(body), kEntryResultLimit),
                         py_bool(py_get(block, "is_error")));
    } else if (*type == "text") {
        const std::string text = py_str_or_empty(py_get(block, "text"));
        const std::string_view stripped = py_strip(text);
        if (stripped.empty() || starts_with_any(stripped, kDroppedUserPrefixes)) return;
        entries.push_back(
            message_entry(block_position_id(uuid, i), "user", clip_text(stripped, kEntryTextLimit)));
    }
}

void read_user(const Json& content, const std::string& uuid, std::vector<Json>& entries,
               const ToolIndex& index) {
    if (content.is_string()) {
        Json block = Json::object();
        block["type"] = "text";
        block["text"] = content;
        read_user_block(block, 0, uuid, entries, index);
        return;
    }
    if (!content.is_array()) return;
    for (std::size_t i = 0; i < content.size(); ++i) read_user_block(content[i], i, uuid, entries, index);
}

}  // namespace

std::vector<std::string> content_block_texts(const Json& blocks) {
    std::vector<std::string> texts;
    if (!blocks.is_array()) return texts;
    for (const Json& block : blocks) {
        const std::string* type = block_type(block);
        if (type == nullptr || *type != "text") continue;
        const auto found = block.find("text");
        texts.push_back(found == block.end() ? std::string() : py_str(*found));
    }
    return texts;
}

std::vector<Json> parse_claude_transcript(const TranscriptLines& lines) {
    std::vector<Json> entries;
    ToolIndex index;
    for (std::string_view line : lines) {
        auto parsed = parse_json_document(line);
        Json* record = std::get_if<Json>(&parsed);
        if (record == nullptr || !record->is_object()) continue;
        if (py_bool(py_get(*record, "isSidechain")) || py_bool(py_get(*record, "isMeta"))) continue;
        const Json& message = py_get(*record, "message");
        const Json& content = py_get(message, "content");  // null when message is no object
        const Json& type = py_get(*record, "type");
        if (!type.is_string()) continue;
        const std::string uuid = py_str_or_empty(py_get(*record, "uuid"));
        if (type == "assistant") {
            read_assistant(content, uuid, entries, index);
        } else if (type == "user") {
            read_user(content, uuid, entries, index);
        }
    }
    return entries;
}

}  // namespace vesk
