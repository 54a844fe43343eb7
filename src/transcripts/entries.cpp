// Transcript entries; see entries.h.
#include "transcripts/entries.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"

namespace vesk {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026 in UTF-8

// The input keys a tool's detail is taken from, in this order.
constexpr std::array<std::string_view, 9> kSummaryKeys = {
    "file_path", "command", "pattern", "url", "query", "path", "description", "prompt", "skill"};

}  // namespace

std::string clip_text(std::string_view text, std::size_t limit) {
    const std::size_t bytes = utf8_prefix_bytes(text, limit);
    std::string out(text.substr(0, bytes));
    if (bytes < text.size()) out += kEllipsis;
    return out;
}

std::string tool_input_summary(const Json& input) {
    if (!input.is_object()) return {};
    for (std::string_view key : kSummaryKeys) {
        const Json& value = py_get(input, key);
        if (!value.is_string()) continue;
        const std::string_view stripped = py_strip(value.get_ref<const std::string&>());
        if (stripped.empty()) continue;
        // The stripped text starts with a character that is no break, so its first line is
        // never empty.
        const auto lines = py_splitlines(stripped);
        return clip_text(lines.front(), kEntryDetailLimit);
    }
    return {};
}

std::string py_str_or_default(const Json& value, std::string_view fallback) {
    if (!py_bool(value)) return std::string(fallback);
    return py_str(value);
}

Json message_entry(std::string id, std::string_view role, std::string text) {
    Json entry = Json::object();
    entry["id"] = std::move(id);
    entry["role"] = role;
    entry["text"] = std::move(text);
    return entry;
}

Json tool_entry(std::string id, std::string tool, std::string detail) {
    Json entry = Json::object();
    entry["id"] = std::move(id);
    entry["role"] = "tool";
    entry["tool"] = std::move(tool);
    entry["detail"] = std::move(detail);
    return entry;
}

void join_tool_result(std::vector<Json>& entries, const ToolIndex& index, const std::string& call_id,
                      std::string result, std::optional<bool> error) {
    if (const auto found = index.find(call_id); found != index.end()) {
        Json& entry = entries[found->second];
        entry["result"] = std::move(result);
        if (error) entry["error"] = *error;
        return;
    }
    if (call_id.empty()) return;
    Json entry = Json::object();
    entry["id"] = "t/" + call_id;
    entry["role"] = "result";
    entry["result"] = std::move(result);
    entry["error"] = error.value_or(false);
    entries.push_back(std::move(entry));
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
    for (std::string_view prefix : prefixes) {
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace vesk
