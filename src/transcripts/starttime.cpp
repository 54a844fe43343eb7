// The start-time match; see starttime.h.
#include "transcripts/starttime.h"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "files/resolve.h"
#include "platform/browse.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "platform/logread.h"
#include "state/paths.h"
#include "transcripts/lognames.h"
#include "transcripts/sessionfile.h"
#include "transcripts/timestamps.h"

namespace vesk {

namespace {

// The time stamp is read from this many characters ("2024-05-01T09:30:00").
constexpr std::size_t kStampChars = 19;

struct CodexLogHeadCache {
    std::mutex mutex;
    std::optional<SteadyTime> filled;
    std::vector<CodexLogHead> heads;
};

CodexLogHeadCache& head_cache() {
    static CodexLogHeadCache cache;
    return cache;
}

// Bytes up to and including the first "\n", at most kHeadLineMaxBytes; none on a read error.
std::optional<std::string> read_first_line(const platform::File& file) {
    std::string line;
    while (line.size() < kHeadLineMaxBytes) {
        const std::size_t want = std::min(kHeadReadPieceBytes, kHeadLineMaxBytes - line.size());
        const std::size_t had = line.size();
        line.resize(had + want);
        auto got = platform::read_at(file, had, line.data() + had, want);
        if (!got) return std::nullopt;
        line.resize(had + *got);
        if (*got == 0) break;
        if (const std::size_t nl = line.find('\n', had); nl != std::string::npos) {
            line.resize(nl + 1);
            break;
        }
    }
    return line;
}

std::vector<CodexLogHead> walk_log_heads() {
    std::vector<CodexLogHead> heads;
    walk_codex_days(codex_sessions_dir(), [&heads](const std::string& day_dir, const std::string& name) {
        if (!is_rollout_name(name)) return;
        if (auto head = read_codex_log_head(posix_join(day_dir, name))) heads.push_back(std::move(*head));
    });
    return heads;
}

}  // namespace

std::optional<double> parse_lstart(std::string_view text) {
    const auto civil = parse_lstart_fields(text);
    if (!civil) return std::nullopt;
    const auto seconds = platform::utc_of_local_calendar_time(*civil);
    if (!seconds) return std::nullopt;
    return *seconds < 0 ? 0.0 : static_cast<double>(*seconds);
}

std::optional<CodexLogHead> read_codex_log_head(std::string_view path) {
    auto file = platform::open_following(path);
    if (!file) return std::nullopt;
    // A pipe or a device named like a log is not read: it could hold the reader forever.
    auto attributes = platform::file_attributes(*file);
    if (!attributes || !attributes->regular) return std::nullopt;
    const auto line = read_first_line(*file);
    if (!line) return std::nullopt;
    auto parsed = parse_json_document(*line);
    const Json* record = std::get_if<Json>(&parsed);
    if (record == nullptr || !record->is_object()) return std::nullopt;
    static const Json kEmptyObject = Json::object();
    const Json& payload_value = py_get(*record, "payload");
    const Json& payload = py_bool(payload_value) ? payload_value : kEmptyObject;
    if (!payload.is_object()) return std::nullopt;
    const std::string stamp = py_str_or_empty(py_get(payload, "timestamp"));
    const auto started = parse_stamp(truncate_chars(stamp, kStampChars).text);
    if (!started) return std::nullopt;
    CodexLogHead head;
    head.cwd = py_str_or_empty(py_get(payload, "cwd"));
    head.started = static_cast<double>(*started);
    head.path = resolve_path(path);
    return head;
}

std::vector<CodexLogHead> codex_log_heads(const Clock& clock) {
    CodexLogHeadCache& cache = head_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.filled) {
            const auto elapsed = std::max(clock.now() - *cache.filled, SteadyTime::duration::zero());
            if (elapsed < kCodexHeadsFresh) return cache.heads;
        }
    }
    std::vector<CodexLogHead> heads = walk_log_heads();
    const SteadyTime now = clock.now();
    std::lock_guard lock(cache.mutex);
    cache.filled = now;
    cache.heads = heads;
    return heads;
}

std::optional<std::string> pick_from_heads(const std::vector<CodexLogHead>& heads, double start,
                                           std::string_view cwd) {
    const CodexLogHead* best = nullptr;
    double best_delta = 0;
    for (const CodexLogHead& head : heads) {
        if (head.cwd != cwd) continue;
        const double delta = head.started - start;
        if (!(delta >= kMatchEarliestSeconds && delta <= kMatchLatestSeconds)) continue;
        if (best == nullptr || std::tie(delta, head.path) < std::tie(best_delta, best->path)) {
            best = &head;
            best_delta = delta;
        }
    }
    if (best == nullptr) return std::nullopt;
    return best->path;
}

std::optional<std::string> pick_by_start_time(double start, std::string_view cwd, const Clock& clock) {
    return pick_from_heads(codex_log_heads(clock), start, cwd);
}

}  // namespace vesk
