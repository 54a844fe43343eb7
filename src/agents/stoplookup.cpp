#include "agents/stoplookup.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/browse.h"

namespace vesk {

namespace {

// Signed "not ahead": `record` at most `pane`.
bool not_ahead(const StopRecord& record, const StopPane& pane) {
    if (record.state_change_seq && pane.state_change_seq) {
        return *record.state_change_seq <= *pane.state_change_seq;
    }
    if (record.revision && pane.revision) return *record.revision <= *pane.revision;
    return true;
}

std::optional<StopRecord> read_record_file(const Path& path) {
    auto opened = platform::open_regular_file(path.string());
    if (!opened || !*opened) return std::nullopt;
    auto bytes = platform::read_up_to(**opened, 0, kStopSnapshotMaxBytes + 1);
    if (!bytes || bytes->size() > kStopSnapshotMaxBytes) return std::nullopt;
    auto value = parse_json(*bytes);
    if (!value) return std::nullopt;
    return stop_record_from_json(*value);
}

std::string trim_white(std::string text) {
    const char* blanks = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<StopRecord> read_stop_snapshots(const Path& folder, const StopPane& pane) {
    if (pane.agent_session.empty() && pane.pane_id.empty()) return std::nullopt;
    std::vector<std::string> names;
    if (!pane.agent_session.empty()) names.push_back(session_snapshot_name(pane.agent_session));
    if (!pane.pane_id.empty()) {
        names.push_back(pane_snapshot_name(pane.pane_id));
        names.push_back(pane_snapshot_key(pane.pane_id) + ".json");
    }
    for (const std::string& name : names) {
        for (int generation = 0; generation <= kSnapshotOldestGeneration; ++generation) {
            auto record = read_record_file(snapshot_generation_path(folder / name, generation));
            if (!record) continue;
            if (!stop_record_matches(*record, pane.agent, pane.agent_session, pane.terminal_id)) continue;
            if (!not_ahead(*record, pane)) continue;
            return record;
        }
    }
    return std::nullopt;
}

bool stop_record_matches(const StopRecord& record, std::string_view agent,
                         std::string_view agent_session, std::string_view terminal_id) {
    if (!agent.empty() && !ascii_iequal(record.agent, agent)) return false;
    if (!agent_session.empty() && record.session_id != agent_session) return false;
    if (!terminal_id.empty() && record.terminal_id != terminal_id) return false;
    return true;
}

std::optional<StopRecord> find_new_snapshot(const SnapshotBaseline& baseline, const Path& folder,
                                            const StopPane& pane, const SnapshotMarker& marker) {
    auto record = read_stop_snapshots(folder, pane);
    if (!record || record->stop_id.empty()) return std::nullopt;
    if (record->received_at < baseline.time) return std::nullopt;
    if (baseline.seq) {
        if (!record->state_change_seq || *record->state_change_seq < *baseline.seq) return std::nullopt;
    } else if (baseline.revision) {
        if (!record->revision || *record->revision < *baseline.revision) return std::nullopt;
    }
    if (marker.time != 0) {
        if (record->state_change_seq && marker.seq) {
            if (*record->state_change_seq <= *marker.seq) return std::nullopt;
        } else if (record->received_at <= marker.time) {
            return std::nullopt;
        }
    }
    return record;
}

bool hook_in_flight(const Path& folder, const std::optional<std::string>& pane_id) {
    return hook_in_flight_at(folder, pane_id, unix_millis_now());
}

bool hook_in_flight_at(const Path& folder, const std::optional<std::string>& pane_id,
                       std::int64_t now_ms) {
    auto names = platform::directory_names(folder);
    if (!names) return false;
    bool running = false;
    for (const std::string& raw : *names) {
        const std::string name = utf8_lossy(raw);
        if (name.size() < 10 || name.compare(0, kInflightMarkerPrefix.size(), kInflightMarkerPrefix) != 0) {
            continue;
        }
        const Path path = folder / raw;
        auto attributes = platform::probe_path(path);
        if (!attributes) continue;
        const std::int64_t modified = attributes->modified_seconds * 1000 +
                                      static_cast<std::int64_t>(attributes->modified_nanoseconds / 1'000'000);
        const std::int64_t age = std::max<std::int64_t>(0, now_ms - modified);
        if (attributes->modified_seconds < 0 || age > kInflightMarkerMaxAgeMs) {
            (void)platform::remove_file(path);
            continue;
        }
        if (running) continue;
        if (!pane_id) {
            running = true;
            continue;
        }
        std::string text;
        if (auto opened = platform::open_regular_file(path.string()); opened && *opened) {
            if (auto bytes = platform::read_up_to(**opened, 0, kStopSnapshotMaxBytes)) text = std::move(*bytes);
        }
        if (trim_white(utf8_lossy(text)) == *pane_id) running = true;
    }
    return running;
}

std::uint64_t stop_in_flight_count(const StopRecord& record) {
    if (!record.background_tasks) return 0;
    const auto& tasks = *record.background_tasks;
    const std::uint64_t all = tasks.size();
    const auto teammates = static_cast<std::uint64_t>(std::count_if(
        tasks.begin(), tasks.end(), [](const StopRecord::Task& task) { return task.type == "teammate"; }));
    if (!record.teammates_working) return all;
    return (all - teammates) + std::min(teammates, *record.teammates_working);
}

bool stop_has_background_work(const StopRecord& record) {
    if (record.error || !record.background_tasks) return false;
    return stop_in_flight_count(record) != 0;
}

bool stop_background_settled(const StopRecord& record) {
    if (record.error) return true;
    if (!record.background_tasks) return false;
    return stop_in_flight_count(record) == 0;
}

}  // namespace vesk
