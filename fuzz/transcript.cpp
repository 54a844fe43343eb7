// libFuzzer target for the transcript reading: any bytes as a window of a session log, cut
// and split as the reader does, through both log parsers, into a page.
//
// Checks, beyond "no crash": the consumed part ends at a line feed; every entry is an object
// whose "id" and "role" are texts of the known roles, whose clipped values keep their limits;
// a page never holds more than its cap unless it is a poll; the log's lines split as Python
// splits them, the pieces holding no break.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "transcripts/claudelog.h"
#include "transcripts/codexlog.h"
#include "transcripts/window.h"

namespace {

using vesk::Json;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void check_text_limit(const Json& entry, const char* key, std::size_t limit) {
    const auto found = entry.find(key);
    if (found == entry.end()) return;
    check(found->is_string());
    // The clipped text, then "…".
    check(vesk::utf8_length(found->get_ref<const std::string&>()) <= limit + 1);
}

void check_entries(const std::vector<Json>& entries) {
    for (const Json& entry : entries) {
        check(entry.is_object());
        check(entry.contains("id") && entry["id"].is_string());
        const Json& role = entry["role"];
        check(role == "user" || role == "assistant" || role == "tool" || role == "result");
        check_text_limit(entry, "text", vesk::kEntryTextLimit);
        check_text_limit(entry, "result", vesk::kEntryResultLimit);
        check_text_limit(entry, "detail", vesk::kEntryDetailLimit);
        (void)vesk::json_dumps(entry, vesk::kJsonPythonDefault);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const vesk::WindowPlan plan : {vesk::WindowPlan{0, false}, vesk::WindowPlan{7, false},
                                        vesk::WindowPlan{7, true}}) {
        const vesk::WindowCut cut = vesk::cut_window(bytes, plan);
        check(cut.consumed.empty() || cut.consumed.back() == '\n');
        check(cut.start >= plan.start && cut.start + cut.consumed.size() <= plan.start + bytes.size());
        const std::string text = vesk::utf8_lossy(cut.consumed);
        // The pieces between line breaks hold none; joined by line feeds they split the same.
        const std::vector<std::string_view> pieces = vesk::py_splitlines(text);
        std::string joined;
        for (std::string_view piece : pieces) {
            check(vesk::py_splitlines(piece).size() <= 1 && piece.find('\n') == std::string_view::npos);
            joined.append(piece).push_back('\n');
        }
        check(vesk::py_splitlines(joined) == pieces);
        const vesk::TranscriptLines lines = vesk::log_lines(text);
        for (vesk::TranscriptParser parser : {vesk::parse_claude_transcript, vesk::parse_codex_transcript}) {
            std::vector<Json> entries = parser(lines);
            check_entries(entries);
            const std::size_t count = entries.size();
            const Json page = vesk::transcript_page(std::move(entries), plan.poll, std::nullopt, cut.older,
                                                    cut.start + cut.consumed.size());
            check(plan.poll ? page["entries"].size() == count
                            : page["entries"].size() <= vesk::kPageEntries);
        }
    }
    return 0;
}
