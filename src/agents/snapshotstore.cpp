#include "agents/snapshotstore.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "platform/browse.h"
#include "platform/env.h"
#include "platform/process.h"
#include "state/paths.h"
#include "state/platform_fs.h"
#include "state/tokens.h"
#include "tavro/events.h"

namespace vesk {

namespace {

// A generation being copied is one of our own records; anything larger is not ours.
constexpr std::size_t kGenerationCopyMaxBytes = 1'048'576 + 65'536;

std::optional<std::string> non_empty_env(const char* name) {
    auto value = platform::get_env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

Path snapshot_dir_for(const Path& socket) {
    if (auto given = non_empty_env(kStopSnapshotDirEnv)) return utf8_path(*given);
    return default_stop_snapshot_base() / socket_digest_name(socket);
}

// The bytes of a plain file (no link, no directory, no pipe), or none.
std::optional<std::string> read_plain_generation(const Path& path) {
    auto file = platform::open_file(path, platform::OpenFor::Read);
    if (!file) return std::nullopt;
    auto attributes = platform::file_attributes(*file);
    if (!attributes || !attributes->regular) return std::nullopt;
    auto bytes = platform::read_at_most(*file, kGenerationCopyMaxBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::int64_t modified_ms(const platform::FileAttributes& attributes) {
    return attributes.modified_seconds * 1000 +
           static_cast<std::int64_t>(attributes.modified_nanoseconds / 1'000'000);
}

struct PruneRecord {
    std::mutex lock;
    std::optional<Path> folder;
    std::int64_t at_ms = 0;
};
PruneRecord& prune_record() {
    static PruneRecord record;
    return record;
}

}  // namespace

std::string short_digest_hex(std::string_view text) { return sha256_hex(text).substr(0, 16); }

std::string socket_digest_name(const Path& path) {
    std::string resolved = path_utf8(path);
    if (auto canonical = platform::canonical_path(resolved)) {
        resolved = *canonical;
    } else {
        // Walk up to the nearest parent that resolves and put the remaining names back.
        std::vector<Path> names;
        Path current = path;
        while (!current.filename().empty() && current.parent_path() != current) {
            names.push_back(current.filename());
            current = current.parent_path();
            if (current.empty()) break;
            if (auto base = platform::canonical_path(path_utf8(current))) {
                Path joined = utf8_path(*base);
                for (auto it = names.rbegin(); it != names.rend(); ++it) joined /= *it;
                resolved = path_utf8(joined);
                break;
            }
        }
    }
    return short_digest_hex(utf8_lossy(resolved));
}

Path default_stop_snapshot_base() {
    if (auto given = non_empty_env(kStopSnapshotDirEnv)) return utf8_path(*given);
    return utf8_path(home_dir_text()) / ".local/state" / "vesk" / "stop-snapshots";
}

Path stop_snapshot_dir() { return snapshot_dir_for(tavro_socket_path()); }

Path hook_stop_snapshot_dir() {
    if (auto socket = non_empty_env(kTavroSocketPathEnv)) return snapshot_dir_for(utf8_path(*socket));
    if (auto socket = non_empty_env(kTavroSocketEnv)) return snapshot_dir_for(utf8_path(*socket));
    return snapshot_dir_for(tavro_socket_path());
}

std::string session_snapshot_name(std::string_view session) {
    return "s-" + short_digest_hex(session) + ".json";
}

std::string pane_snapshot_key(std::string_view pane) {
    std::string key;
    key.reserve(pane.size());
    std::size_t pos = 0;
    while (pos < pane.size()) {
        const char32_t cp = utf8_next(pane, pos);
        const bool kept = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                          (cp >= '0' && cp <= '9') || cp == '.' || cp == '_' || cp == '-';
        key.push_back(kept ? static_cast<char>(cp) : '_');
    }
    return key;
}

std::string pane_snapshot_name(std::string_view pane) {
    return "p-" + pane_snapshot_key(pane) + ".json";
}

Path snapshot_generation_path(const Path& path, int generation) {
    if (generation <= 0) return path;
    Path out = path;
    std::string name = path_utf8(path.filename()) + ".prev";
    if (generation >= 2) name += std::to_string(generation);
    out.replace_filename(name);
    return out;
}

void rotate_snapshot_generations(const Path& folder, const std::string& name) {
    const Path current = folder / utf8_path(name);
    auto probe = platform::probe_path(current);
    if (!probe || probe->directory || probe->reparse_point) return;
    for (int target = kSnapshotOldestGeneration; target >= 1; --target) {
        auto bytes = read_plain_generation(snapshot_generation_path(current, target - 1));
        if (!bytes) continue;
        (void)write_stop_snapshot(folder, path_utf8(snapshot_generation_path(current, target).filename()),
                                  *bytes);
    }
}

Result<void> write_stop_snapshot(const Path& folder, const std::string& name,
                                 std::string_view bytes) {
    auto temp = TRY(mkstemp(folder, kSnapshotTempPrefix, kSnapshotTempSuffix));
    auto discard = [&temp] { (void)platform::remove_file(temp.path); };
    if (auto written = platform::write_all(temp.file, bytes); !written) {
        discard();
        return fail(written.error());
    }
    temp.file.close();
    if (auto replaced = replace_file(temp.path, folder / utf8_path(name)); !replaced) {
        discard();
        return fail(replaced.error());
    }
    return {};
}

Path inflight_marker_path() {
    return hook_stop_snapshot_dir() /
           (std::string(kInflightMarkerPrefix) + std::to_string(platform::current_process_id()));
}

void prune_stop_snapshots(const Path& folder) { prune_stop_snapshots_at(folder, unix_millis_now()); }

void prune_stop_snapshots_at(const Path& folder, std::int64_t now_ms) {
    {
        PruneRecord& record = prune_record();
        std::lock_guard guard(record.lock);
        if (record.folder && *record.folder == folder &&
            std::max<std::int64_t>(0, now_ms - record.at_ms) < kSnapshotPruneIntervalMs) {
            return;
        }
        record.folder = folder;
        record.at_ms = now_ms;
    }
    auto names = platform::directory_names(folder);
    if (!names) return;
    struct Kept {
        std::int64_t modified;
        Path path;
    };
    std::vector<Kept> kept;
    for (const std::string& raw : *names) {
        const Path path = folder / utf8_path(raw);
        auto attributes = platform::probe_path(path);
        if (!attributes || attributes->directory || attributes->reparse_point) continue;
        const std::string name = utf8_lossy(raw);
        const std::int64_t modified = modified_ms(*attributes);
        const std::int64_t age = std::max<std::int64_t>(0, now_ms - modified);
        const bool leftover =
            (name.size() >= 6 && starts_with(name, kSnapshotTempPrefix) &&
             ends_with(name, kSnapshotTempSuffix)) ||
            (name.size() >= 10 && starts_with(name, kInflightMarkerPrefix));
        if (leftover) {
            if (age > kSnapshotMaxAgeMs) (void)platform::remove_file(path);
            continue;
        }
        const bool snapshot = (starts_with(name, "s-") || starts_with(name, "p-")) &&
                              (ends_with(name, ".json") || name.find(".json.prev") != std::string::npos);
        if (!snapshot) continue;
        if (age <= kSnapshotMaxAgeMs) {
            kept.push_back({modified, path});
        } else {
            (void)platform::remove_file(path);
        }
    }
    if (kept.size() <= kSnapshotFilesKept) return;
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        if (a.modified != b.modified) return a.modified < b.modified;
        return a.path < b.path;
    });
    for (std::size_t i = 0; i < kept.size() - kSnapshotFilesKept; ++i) {
        (void)platform::remove_file(kept[i].path);
    }
}

Micros late_final_window_from(const std::optional<std::string>& value) {
    if (!value) return kDefaultLateFinalWindow;
    std::string_view text = *value;
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return kDefaultLateFinalWindow;
    Micros minutes = 0;
    constexpr Micros kMaxMinutes = ~std::uint64_t{0};
    for (char c : text) {
        if (c < '0' || c > '9') return kDefaultLateFinalWindow;
        minutes = minutes * 10 + static_cast<unsigned>(c - '0');
        if (minutes > kMaxMinutes) return kDefaultLateFinalWindow;
    }
    return minutes * 60'000'000;
}

Micros late_final_window() {
    static const Micros window = late_final_window_from(platform::get_env(kLateFinalMinutesEnv));
    return window;
}

std::string u128_decimal(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

Micros unix_micros_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return micros < 0 ? 0 : static_cast<Micros>(micros);
}

std::int64_t unix_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return millis < 0 ? 0 : millis;
}

}  // namespace vesk
