#include "agents/stoplookup.h"

#include <algorithm>
#include <map>
#include <mutex>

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
    auto opened = platform::open_regular_file(path_utf8(path));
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

// Calls `fresh` with the path of each fresh in-flight marker in the folder; deletes the stale
// ones. Every marker is visited, so a single pass clears all the stale ones.
template <class Fresh>
void scan_inflight_markers(const Path& folder, std::int64_t now_ms, Fresh fresh) {
    auto names = platform::directory_names(folder);
    if (!names) return;
    for (const std::string& name : *names) {
        // The prefix is ASCII: compared on the raw bytes, before any other work on the name.
        if (name.size() < 10 || name.compare(0, kInflightMarkerPrefix.size(), kInflightMarkerPrefix) != 0) {
            continue;
        }
        const Path path = folder / utf8_path(name);
        auto attributes = platform::probe_path(path);
        if (!attributes) continue;
        const std::int64_t modified = attributes->modified_seconds * 1000 +
                                      static_cast<std::int64_t>(attributes->modified_nanoseconds / 1'000'000);
        const std::int64_t age = std::max<std::int64_t>(0, now_ms - modified);
        if (attributes->modified_seconds < 0 || age > kInflightMarkerMaxAgeMs) {
            (void)platform::remove_file(path);
            continue;
        }
        fresh(path);
    }
}

// The pane a marker names (its text, white space trimmed); empty when it cannot be read.
std::string inflight_marker_pane(const Path& marker) {
    std::string text;
    if (auto opened = platform::open_regular_file(path_utf8(marker)); opened && *opened) {
        if (auto bytes = platform::read_up_to(**opened, 0, kStopSnapshotMaxBytes)) text = std::move(*bytes);
    }
    return trim_white(utf8_lossy(text));
}

// What tells a folder's listing apart from a later one: the folder itself and its last write.
struct FolderStamp {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
    std::int64_t modified_ms = 0;
    bool operator==(const FolderStamp&) const = default;
};

std::optional<FolderStamp> folder_stamp(const Path& folder) {
    auto attributes = platform::probe_path(folder);
    if (!attributes || !attributes->directory) return std::nullopt;
    return FolderStamp{attributes->volume, attributes->index, attributes->modified_seconds,
                       attributes->modified_nanoseconds,
                       attributes->modified_seconds * 1000 + attributes->modified_nanoseconds / 1'000'000};
}

struct QuietFolder {
    FolderStamp stamp;
    std::int64_t listed_ms = 0;
};
struct QuietFolders {
    std::mutex lock;
    std::map<std::string, QuietFolder> folders;
};
QuietFolders& quiet_folders() {
    static QuietFolders table;
    return table;
}

// `stamp`: the folder as it was before a listing that found no fresh marker; none forgets it.
void remember_quiet(const Path& folder, const std::optional<FolderStamp>& stamp, std::int64_t listed_ms) {
    QuietFolders& table = quiet_folders();
    std::lock_guard guard(table.lock);
    if (!stamp) {
        table.folders.erase(path_utf8(folder));
        return;
    }
    if (table.folders.size() >= kQuietFoldersMax) table.folders.clear();
    table.folders[path_utf8(folder)] = QuietFolder{*stamp, listed_ms};
}

bool known_quiet(const Path& folder) {
    const auto stamp = folder_stamp(folder);
    if (!stamp) return false;
    const std::int64_t now_ms = unix_millis_now();
    QuietFolders& table = quiet_folders();
    std::lock_guard guard(table.lock);
    auto it = table.folders.find(path_utf8(folder));
    if (it == table.folders.end()) return false;
    const std::int64_t since = now_ms - it->second.listed_ms;
    return it->second.stamp == *stamp && since >= 0 && since < kQuietFolderReuseMs;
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
            auto record = read_record_file(snapshot_generation_path(folder / utf8_path(name), generation));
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
    bool running = false;
    scan_inflight_markers(folder, now_ms, [&](const Path& marker) {
        if (!running) running = !pane_id || inflight_marker_pane(marker) == *pane_id;
    });
    return running;
}

InflightView::InflightView(Path folder, std::int64_t now_ms) : folder_(std::move(folder)), now_ms_(now_ms) {}

bool InflightView::in_flight(const std::optional<std::string>& pane_id) {
    if (!panes_) {
        panes_.emplace();
        if (!known_quiet(folder_)) {
            const std::int64_t listed_ms = unix_millis_now();
            const auto before = folder_stamp(folder_);
            scan_inflight_markers(folder_, now_ms_,
                                  [&](const Path& marker) { panes_->push_back(inflight_marker_pane(marker)); });
            const bool quiet = panes_->empty() && before && listed_ms - before->modified_ms >= kQuietFolderSettleMs;
            remember_quiet(folder_, quiet ? before : std::nullopt, listed_ms);
        }
    }
    if (!pane_id) return !panes_->empty();
    return std::find(panes_->begin(), panes_->end(), *pane_id) != panes_->end();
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
