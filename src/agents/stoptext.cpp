#include "agents/stoptext.h"

#include <algorithm>
#include <map>


namespace vesk {

namespace {

constexpr Micros kMicrosPerMinute = 60'000'000;
constexpr Micros kMicrosPerMilli = 1'000;

std::string task_summary(const StopRecord& record) {
    std::map<std::string, std::uint64_t> kinds;  // ordered by bytes
    for (const StopRecord::Task& task : *record.background_tasks) {
        ++kinds[(task.type && !task.type->empty()) ? *task.type : std::string("task")];
    }
    std::string out;
    for (const auto& [kind, count] : kinds) {
        if (!out.empty()) out += ", ";
        out += std::to_string(count) + " " + kind;
        if (kind != "teammate") continue;
        if (record.teammates_working) {
            out += " (" + std::to_string(std::min(count, *record.teammates_working)) + " working)";
        } else {
            out += " (state unknown)";
        }
    }
    return out;
}

}  // namespace

std::string late_window_text(Micros window) {
    if (window >= kMicrosPerMinute) return u128_decimal(window / kMicrosPerMinute) + " min";
    return u128_decimal(window / kMicrosPerMilli) + " ms";
}

std::string stop_detail_text(const std::optional<StopRecord>& record) {
    if (!record) return {};
    if (record->error) return "API error (" + *record->error + ")";
    if (!record->background_tasks) return "background tasks not reported";
    if (record->background_tasks->empty()) return "no background tasks";
    return task_summary(*record);
}

std::string describe_stop_decision(std::string_view pane_id, const StopDecision& decision,
                                   const std::optional<StopRecord>& record, Micros window) {
    using Kind = StopDecision::Kind;
    const std::string head = "claude stop " + std::string(pane_id) + ": ";
    const std::string detail = stop_detail_text(record);
    switch (decision.kind) {
        case Kind::Final: return head + "final, notifying: " + detail;
        case Kind::Held: {
            const std::uint64_t in_flight =
                (record && !record->error && record->background_tasks) ? stop_in_flight_count(*record) : 0;
            std::string suffix;
            if (window == 0) {
                suffix = "; the idle fallback is off";
            } else if (decision.notify_later) {
                suffix = "; notifying if still idle after " + late_window_text(window);
            } else {
                suffix = "; the pane was already looked at, not notifying later";
            }
            return head + "held, " + std::to_string(in_flight) + " in flight: " + detail + suffix;
        }
        case Kind::NoStopHook:
            return head +
                   "no Stop hook ran (a compaction or slash command, an interrupted turn, or a failed hook); "
                   "not notifying";
        case Kind::TasksNotReported:
            return head + "the Stop hook reported no background_tasks; not notifying";
        case Kind::StillIdle:
            return head + "still idle after " + late_window_text(window) + ", notifying: " + detail;
        case Kind::ApiError: return head + detail + ", notifying";
    }
    return head;
}

}  // namespace vesk
