#include "files/uploadlimit.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/json.h"
#include "base/text.h"
#include "files/confine.h"
#include "platform/env.h"

namespace vesk {

UploadEnvLimit parse_upload_max_mb(std::string_view value) {
    UploadEnvLimit parsed;
    parsed.trimmed = unicode_trim(value);
    std::string_view digits = parsed.trimmed;
    if (digits.empty()) {
        parsed.blank = true;
        return parsed;
    }
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return parsed;
    std::uint64_t mb = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return parsed;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (mb > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return parsed;
        mb = mb * 10 + digit;
    }
    if (mb >= kUploadMinMb && mb <= kUploadMaxMb) parsed.bytes = mb * kMebibyte;
    return parsed;
}

std::optional<std::uint64_t> upload_max_mb_env() {
    static std::once_flag once;
    static std::optional<std::uint64_t> fixed;
    std::call_once(once, [] {
        auto value = platform::get_env(kUploadMaxMbEnv);
        if (!value || utf8_validate(*value)) return;
        UploadEnvLimit parsed = parse_upload_max_mb(*value);
        if (parsed.blank) return;
        if (!parsed.bytes) {
            std_console().err("vesk: " + std::string(kUploadMaxMbEnv) + "=" +
                              std::string(parsed.trimmed) + " is not a whole number from " +
                              std::to_string(kUploadMinMb) + " to " + std::to_string(kUploadMaxMb) +
                              "; ignored (the app's setting, or " +
                              std::to_string(kUploadDefaultMb) + " MB)\n");
            return;
        }
        fixed = parsed.bytes;
    });
    return fixed;
}

std::optional<std::uint64_t> upload_limit_from_state_text(std::string_view text) {
    auto parsed = parse_json_document(text);
    const Json* document = std::get_if<Json>(&parsed);
    if (!document || !document->is_object()) return std::nullopt;
    auto settings = document->find("settings");
    if (settings == document->end() || !settings->is_object()) return std::nullopt;
    auto mb = settings->find("upload_max_mb");
    // Only an integer written without fraction or exponent; negative ones are signed.
    if (mb == settings->end() || !mb->is_number_unsigned()) return std::nullopt;
    const std::uint64_t value = mb->get<std::uint64_t>();
    if (value < kUploadMinMb || value > kUploadMaxMb) return std::nullopt;
    return value * kMebibyte;
}

namespace {

// What the state file was when it was last read, and the limit it gave.
struct UploadLimitEntry {
    Path path;
    std::uint64_t len = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t file_index = 0;  // 0 when the identity could not be read
    std::optional<std::uint64_t> limit;
};

struct UploadLimitCache {
    std::mutex mutex;
    std::optional<UploadLimitEntry> entry;
};

UploadLimitCache& upload_limit_cache() {
    static UploadLimitCache cache;
    return cache;
}

std::atomic<std::uint64_t> state_reads{0};

}  // namespace

std::uint64_t upload_limit_bytes(const Path& state_file) {
    if (auto fixed = upload_max_mb_env()) return *fixed;
    if (state_file.empty()) return kUploadDefaultBytes;
    const auto seen = platform::stat_path(state_file);
    if (!seen) return kUploadDefaultBytes;
    const auto identity = file_identity(path_utf8(state_file));
    UploadLimitEntry now{state_file, seen->size,
                         seen->modified_seconds * 1'000'000'000 + seen->modified_nanoseconds,
                         identity ? identity->file_index : 0, std::nullopt};

    UploadLimitCache& cache = upload_limit_cache();
    std::lock_guard<std::mutex> hold(cache.mutex);
    const auto& kept = cache.entry;
    if (kept && kept->path == now.path && kept->len == now.len && kept->modified_ns == now.modified_ns &&
        kept->file_index == now.file_index)
        return kept->limit.value_or(kUploadDefaultBytes);
    state_reads.fetch_add(1, std::memory_order_relaxed);
    if (auto text = platform::read_user_file(state_file, kUploadStateReadLimit))
        now.limit = upload_limit_from_state_text(*text);
    cache.entry = std::move(now);
    return cache.entry->limit.value_or(kUploadDefaultBytes);
}

std::uint64_t upload_limit_state_reads() { return state_reads.load(std::memory_order_relaxed); }

}  // namespace vesk
