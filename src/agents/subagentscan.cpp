#include "agents/subagentscan.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "platform/browse.h"

namespace vesk {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Transcript {
    Path path;
    std::int64_t modified_ns;
};

std::int64_t modified_ns(const platform::FileAttributes& attributes) {
    return attributes.modified_seconds * 1'000'000'000 + attributes.modified_nanoseconds;
}

std::optional<std::string> read_regular(const Path& path, std::size_t limit) {
    auto opened = platform::open_regular_file(path_utf8(path));
    if (!opened || !*opened) return std::nullopt;
    auto bytes = platform::read_up_to(**opened, 0, limit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

bool is_team_member(const Path& transcript) {
    Path meta = transcript;
    meta.replace_extension("meta.json");
    auto bytes = read_regular(meta, kSubagentMetaMaxBytes);
    if (!bytes) return false;
    auto value = parse_json(*bytes);
    if (!value || !value->is_object()) return false;
    auto kind = value->find("taskKind");
    return kind != value->end() && kind->is_string() &&
           kind->get_ref<const std::string&>().find("teammate") != std::string::npos;
}

bool transcript_working(const Path& path) {
    auto opened = platform::open_regular_file(path_utf8(path));
    if (!opened || !*opened) return true;
    auto attributes = platform::file_attributes(**opened);
    if (!attributes) return true;
    const std::uint64_t size = attributes->size;
    std::size_t window = kSubagentTailFirstWindow;
    while (true) {
        const std::uint64_t start = size > window ? size - window : 0;
        auto bytes = platform::read_up_to(**opened, start, static_cast<std::size_t>(size - start));
        if (!bytes || bytes->size() < size - start) return true;
        const TailVerdict verdict = last_entry_verdict(*bytes, start != 0);
        if (verdict != TailVerdict::Undecided) return verdict == TailVerdict::Working;
        if (start == 0) return false;
        if (window >= kSubagentTailMaxWindow) return true;
        window = std::min(window * 4, kSubagentTailMaxWindow);
    }
}

}  // namespace

std::optional<std::uint64_t> scan_running_subagents(const Path& folder, std::uint64_t expected) {
    const auto deadline = SteadyClock::now() + kSubagentScanBudget;
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    // One name past the limit is enough to know the folder is too large.
    auto names = platform::list_directory(path_utf8(folder), kSubagentFolderMaxEntries + 1);
    if (!names) return std::nullopt;
    if (names->size() > kSubagentFolderMaxEntries) return std::nullopt;
    std::vector<Transcript> transcripts;
    for (const std::string& name : *names) {
        if (SteadyClock::now() >= deadline) return std::nullopt;
        auto extension = file_name_extension(name);
        if (!extension || *extension != "jsonl") continue;
        const Path path = folder / utf8_path(name);
        auto attributes = platform::probe_path(path);
        if (!attributes || attributes->directory || attributes->reparse_point) continue;
        transcripts.push_back({path, modified_ns(*attributes)});
    }
    std::stable_sort(transcripts.begin(), transcripts.end(),
                     [](const Transcript& a, const Transcript& b) { return a.modified_ns > b.modified_ns; });
    if (transcripts.size() > kSubagentTranscriptsExamined) transcripts.resize(kSubagentTranscriptsExamined);
    std::uint64_t found = 0;
    std::uint64_t working = 0;
    for (const Transcript& transcript : transcripts) {
        if (SteadyClock::now() >= deadline) return std::nullopt;
        if (!is_team_member(transcript.path)) continue;
        ++found;
        if (now_ns - transcript.modified_ns > kSubagentRecentSeconds * 1'000'000'000) continue;
        if (transcript_working(transcript.path)) ++working;
    }
    if (found == 0) return std::nullopt;
    return working + (expected > found ? expected - found : 0);
}

std::optional<std::uint64_t> count_running_subagents(std::string_view transcript,
                                                     std::uint64_t teammates) {
    const Path path{std::string(transcript)};
    const std::string name = path_utf8(path.filename());
    auto extension = file_name_extension(name);
    if (name.empty() || !extension || *extension != "jsonl") return std::nullopt;
    Path folder = path;
    folder.replace_extension();
    folder /= "subagents";

    struct Answer {
        std::mutex lock;
        std::condition_variable ready;
        bool sent = false;
        std::optional<std::uint64_t> count;
    };
    auto answer = std::make_shared<Answer>();
    const auto until = SteadyClock::now() + kSubagentCountWait;
    try {
        std::thread([answer, folder, teammates] {
            auto count = scan_running_subagents(folder, teammates);
            std::lock_guard guard(answer->lock);
            answer->count = count;
            answer->sent = true;
            answer->ready.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock guard(answer->lock);
    if (!answer->ready.wait_until(guard, until, [&] { return answer->sent; })) return std::nullopt;
    return answer->count;
}

}  // namespace vesk
