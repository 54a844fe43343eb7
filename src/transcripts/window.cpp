// Transcript windows and pages; see window.h.
#include "transcripts/window.h"

#include <nlohmann/json.hpp>

#include "base/pytext.h"

namespace vesk {

WindowPlan plan_window(std::uint64_t size, std::uint64_t offset, bool has_cursor) {
    const auto tail_start = [size](std::uint64_t window) { return size > window ? size - window : 0; };
    if (has_cursor) return {tail_start(kCursorWindowBytes), false};
    if (offset == 0) return {tail_start(kTailWindowBytes), false};
    if (offset > size) return {0, false};
    return {offset, true};
}

WindowCut cut_window(std::string_view bytes, const WindowPlan& plan) {
    WindowCut cut;
    cut.start = plan.start;
    if (!plan.poll && plan.start > 0) {
        cut.older = true;
        if (const std::size_t first = bytes.find('\n'); first != std::string_view::npos) {
            bytes.remove_prefix(first + 1);
            cut.start += first + 1;
        }
    }
    const std::size_t last = bytes.rfind('\n');
    cut.consumed = last == std::string_view::npos ? bytes.substr(0, 0) : bytes.substr(0, last + 1);
    return cut;
}

TranscriptLines log_lines(std::string_view text) {
    TranscriptLines lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\n' && c != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

Json transcript_page(std::vector<Json> entries, bool poll, std::optional<std::string_view> before,
                     bool older_mark, std::uint64_t offset) {
    std::size_t end = entries.size();
    if (before) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Json& id = py_get(entries[i], "id");
            if (id.is_string() && id.get_ref<const std::string&>() == *before) {
                end = i;
                break;
            }
        }
    }
    std::size_t begin = 0;
    bool older = false;
    if (!poll) {
        begin = end > kPageEntries ? end - kPageEntries : 0;
        older = begin > 0 || older_mark;
    }
    Json page_entries = Json::array();
    page_entries.get_ref<Json::array_t&>().reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) page_entries.push_back(std::move(entries[i]));
    Json page = Json::object();
    page["entries"] = std::move(page_entries);
    page["offset"] = offset;
    page["older"] = older;
    return page;
}

}  // namespace vesk
