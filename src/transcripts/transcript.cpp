// The transcript reader; see transcript.h.
#include "transcripts/transcript.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/browse.h"
#include "platform/fs.h"
#include "platform/logread.h"
#include "runtime/childcmd.h"
#include "runtime/runtime.h"
#include "transcripts/window.h"

namespace vesk {

namespace {

// Room left past the size the metadata gave, for what the agent appends meanwhile; more is
// made when that fills too.
constexpr std::size_t kReadSlackBytes = 64 * 1024;

// From `start` to the end of the file, at most kReadLimitBytes.
Result<std::string> read_window(const platform::File& file, std::uint64_t start, std::uint64_t size) {
    const std::uint64_t expected = size > start ? size - start : 0;
    std::string bytes(static_cast<std::size_t>(std::min(kReadLimitBytes, expected + kReadSlackBytes)), '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() == kReadLimitBytes) break;
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadLimitBytes, bytes.size() * 2)));
        }
        const std::size_t n = TRY(platform::read_at(file, start + got, bytes.data() + got, bytes.size() - got));
        if (n == 0) break;
        got += n;
    }
    bytes.resize(got);
    return bytes;
}

std::string os_error_text(const Error& error, const std::string& path) {
    return spawn_failure_text(error, path);
}

}  // namespace

ValueOr<Json, std::string> read_transcript_task(std::string path, std::uint64_t offset,
                                                std::optional<std::string> before,
                                                TranscriptParser parser) {
    if (before && before->empty()) before.reset();
    auto attributes = platform::path_attributes(path, true);
    if (!attributes) return os_error_text(attributes.error(), path);
    auto file = platform::open_following(path);
    if (!file) return os_error_text(file.error(), path);
    const WindowPlan plan = plan_window(attributes->size, offset, before.has_value());
    auto bytes = read_window(*file, plan.start, attributes->size);
    file->close();
    if (!bytes) return os_error_text(bytes.error(), path);

    const WindowCut cut = cut_window(*bytes, plan);
    // An invalid sequence never spans a "\n" or "\r", so decoding the whole part once gives
    // the lines that decoding each line would.
    std::string decoded;
    std::string_view text = cut.consumed;
    if (utf8_validate(text)) {
        decoded = utf8_lossy(text);
        text = decoded;
    }
    std::vector<Json> entries = parser(log_lines(text));
    const std::uint64_t next_offset = cut.start + cut.consumed.size();
    std::optional<std::string_view> cursor;
    if (before) cursor = *before;
    return transcript_page(std::move(entries), plan.poll, cursor, cut.older, next_offset);
}

awaitable<ValueOr<Json, std::string>> read_transcript(std::string path, std::uint64_t offset,
                                                      std::optional<std::string> before,
                                                      TranscriptParser parser) {
    auto job = [path = std::move(path), offset, before = std::move(before), parser]() mutable {
        return read_transcript_task(std::move(path), offset, std::move(before), parser);
    };
    auto running = spawn_blocking(std::move(job));
    auto done = co_await std::move(running);
    if (!done) co_return done.error().text();
    co_return done.release_value();
}

}  // namespace vesk
