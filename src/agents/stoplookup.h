// The gateway's side of the stop snapshot folder: the record of a pane's latest stop, whether
// it belongs to the pane as it is now, whether its background work is settled, and whether a
// Stop hook is running at this moment. Synchronous file work; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/snapshotstore.h"
#include "agents/stoprecord.h"
#include "base/json.h"
#include "platform/fs.h"

namespace vesk {

// A snapshot file larger than this is not ours and is skipped.
inline constexpr std::size_t kStopSnapshotMaxBytes = 1'048'576;
// An in-flight marker older than this was left by a hook that died: it is deleted.
inline constexpr std::int64_t kInflightMarkerMaxAgeMs = 10'000;

// The pane a lookup is for; empty texts and absent numbers mean "not known".
struct StopPane {
    std::string pane_id;
    std::string agent;
    std::string agent_session;
    std::string terminal_id;
    std::optional<std::int64_t> state_change_seq;
    std::optional<std::int64_t> revision;
};

// The newest matching record of the session file, then the pane's two file names, each
// generation 0 to 3, that is not ahead of the pane.
std::optional<StopRecord> read_stop_snapshots(const Path& folder, const StopPane& pane);

// Agent (ASCII case ignored), session and terminal, each compared only when given.
bool stop_record_matches(const StopRecord& record, std::string_view agent,
                         std::string_view agent_session, std::string_view terminal_id);

struct SnapshotBaseline {
    std::optional<std::int64_t> seq;
    std::optional<std::int64_t> revision;
    Micros time = 0;
};
struct SnapshotMarker {
    std::optional<std::int64_t> seq;
    Micros time = 0;  // 0: no marker
};
// read_stop_snapshots, then only a record that is newer than the baseline and the marker.
std::optional<StopRecord> find_new_snapshot(const SnapshotBaseline& baseline, const Path& folder,
                                            const StopPane& pane, const SnapshotMarker& marker);

// Whether a fresh in-flight marker (for the pane, when one is given) is in the folder;
// stale markers are deleted on the way.
bool hook_in_flight(const Path& folder, const std::optional<std::string>& pane_id);
// The same at a given time, for tests.
bool hook_in_flight_at(const Path& folder, const std::optional<std::string>& pane_id,
                       std::int64_t now_ms);

// A folder whose listing found no fresh marker is not listed again, for at most
// kQuietFolderReuseMs, while its identity and last-write time stay as they were: a marker
// created since would have changed that time. Only when that time was at least
// kQuietFolderSettleMs old at the listing, since a change within the same clock tick can
// leave it as it was.
inline constexpr std::int64_t kQuietFolderSettleMs = 1'000;
inline constexpr std::int64_t kQuietFolderReuseMs = 1'000;
// Folders so remembered at once; the memory is dropped when full.
inline constexpr std::size_t kQuietFoldersMax = 64;

// The in-flight markers of a folder as one pass sees them: listed on the first question (stale
// markers deleted on the way) and kept for the view's life, so the API's pass over one agent
// list lists the folder once, however many Claude panes it holds, and every pane of the pass
// sees the same running hooks. A quiet folder (above) is not listed at all.
class InflightView {
public:
    InflightView(Path folder, std::int64_t now_ms);
    // hook_in_flight as of the first question.
    bool in_flight(const std::optional<std::string>& pane_id);

private:
    Path folder_;
    std::int64_t now_ms_;
    std::optional<std::vector<std::string>> panes_;  // each fresh marker's pane
};

// Background tasks still in flight: the others plus the working team members.
std::uint64_t stop_in_flight_count(const StopRecord& record);
bool stop_has_background_work(const StopRecord& record);
bool stop_background_settled(const StopRecord& record);

}  // namespace vesk
