// The file download; see download.h.
#include "files/download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "async/taskguard.h"
#include "base/text.h"
#include "files/confine.h"
#include "files/downloadhead.h"
#include "files/fileerror.h"
#include "files/mimetypes.h"
#include "files/panearg.h"
#include "files/panedir.h"
#include "files/readwindow.h"
#include "net/httpresponse.h"
#include "net/streamwatchdog.h"
#include "platform/browse.h"
#include "platform/heap.h"
#include "runtime/runtime.h"

namespace vesk {

namespace {

constexpr std::uint16_t kBadRequest = 400;
constexpr std::uint16_t kForbidden = 403;
constexpr std::uint16_t kNotFound = 404;
constexpr std::uint16_t kTooLarge = 413;
constexpr std::uint16_t kRangeNotSatisfiable = 416;
constexpr std::uint16_t kBadGateway = 502;
constexpr std::uint16_t kPartialContent = 206;
constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

// The open file and the one buffer its pieces pass through. Shared with the blocking read in
// flight, which may outlive an abandoned download.
struct PieceSource {
    platform::File file;
    std::vector<char> buffer = std::vector<char>(kDownloadPieceBytes);
};

struct DownloadFile {
    std::shared_ptr<PieceSource> source;
    std::uint64_t size = 0;
    unsigned __int128 mtime_ns = 0;
    std::uint64_t mtime_seconds = 0;
    std::string name;
    std::string mime;
    std::string etag;
};

FileError with_status(FileError error, std::uint16_t status) {
    error.status = status;
    return error;
}

// "读不了这个文件：{}": 404 when nothing is there, 403 for every other failure.
FileError unreadable_file_error(const Error& error) {
    return with_status(unreadable_file_refusal(error),
                       error.kind() == ErrorKind::NotFound ? kNotFound : kForbidden);
}

FileError opened_file_error(const OpenError& error, std::string_view rel) {
    switch (error.kind) {
        case OpenError::Kind::Io: return unreadable_file_error(error.io);
        case OpenError::Kind::NotAFile: return FileError::refusal(not_a_file_text(rel), kBadRequest);
        case OpenError::Kind::Refused: break;
    }
    return FileError::refusal(error.refusal, kForbidden);
}

WriteOutcome outcome_of(Sent sent) { return {sent == Sent::answered, sent == Sent::answered}; }

awaitable<WriteOutcome> answer_error(const ServerState& state, ByteStream& stream,
                                     const FileError& error, HeaderList extra = {}) {
    Json body = Json::object();
    body["error"] = error.message;
    body["detail"] = error.detail_value();
    auto sent_op = write_json_response(state.tls, stream, body, error.status, extra);
    const Sent sent = co_await std::move(sent_op);
    co_return outcome_of(sent);
}

std::string last_segment(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

awaitable<std::variant<DownloadFile, FileError>> prepare(ServerStatePtr state,
                                                         const HttpRequest& request) {
    const std::uint64_t limit = download_limit(query_param_or(request.query, "limit", ""));
    const Json path = query_param_or(request.query, "path", "");
    const Json pane = query_param_or(request.query, "pane", "");

    auto lookup_op = pane_cwd(server_files_context(*state), clean_pane_arg(pane));
    auto lookup = co_await std::move(lookup_op);
    if (!lookup) {
        FileError failed = lookup.release_error();
        const std::uint16_t status = failed.not_found ? kNotFound : kBadGateway;
        co_return with_status(std::move(failed), status);
    }
    const std::string root = lookup->root;

    if (auto text = request_path_text(path); !text) co_return with_status(text.release_error(), kBadRequest);
    auto confined = confine_to_pane_dir(root, path);
    if (!confined) co_return with_status(confined.release_error(), kForbidden);
    const ConfinedPath& where = *confined;
    auto seen = platform::path_attributes(where.path, true);
    if (!seen) co_return unreadable_file_error(seen.error());
    if (seen->directory || seen->reparse_point)
        co_return FileError::refusal(not_a_file_text(where.rel), kBadRequest);
    auto opened = open_confined_file(root, where.path);
    if (!opened) co_return opened_file_error(opened.error(), where.rel);

    OpenedFile file = opened.release_value();
    DownloadFile prepared;
    prepared.size = file.attributes.size;
    if (auto refused = check_download_limit(prepared.size, limit))
        co_return with_status(std::move(*refused), kTooLarge);  // the handle closes here
    prepared.mtime_ns = modified_ns(file.attributes);
    prepared.mtime_seconds = static_cast<std::uint64_t>(prepared.mtime_ns / kNanosecondsPerSecond);
    prepared.name = last_segment(where.path);
    prepared.mime = std::string(download_mime_type(unicode_lower(file_suffix(where.path))));
    prepared.etag = download_etag(prepared.size, decimal_text(prepared.mtime_ns));
    prepared.source = std::make_shared<PieceSource>();
    prepared.source->file = std::move(file.file);
    co_return prepared;
}

// The last download of a burst has ended; its connection, and those of the others, close
// right after it. This long after that the heap's freed pages go back to the system, unless a
// download has begun meanwhile.
constexpr auto kHeapReleaseDelay = std::chrono::seconds(1);

// One download under way in the server's count, however the download ends; `end` tells
// whether it was the last one.
class CountedDownload {
public:
    explicit CountedDownload(ServerState& state) : count_(state.download_count) {
        count_.fetch_add(1);
        state.downloads_begun.fetch_add(1);
    }
    ~CountedDownload() {
        if (!ended_) count_.fetch_sub(1);
    }
    CountedDownload(const CountedDownload&) = delete;
    CountedDownload& operator=(const CountedDownload&) = delete;
    bool end() {
        ended_ = true;
        return count_.fetch_sub(1) == 1;
    }

private:
    std::atomic<std::uint64_t>& count_;
    bool ended_ = false;
};

// Writes `bytes` within kDownloadWriteStall (the watchdog closes a stalled stream); false when
// the write failed or stalled.
awaitable<bool> write_within_stall(ByteStream& stream, StreamWatchdog& watchdog, std::string_view bytes) {
    watchdog.arm(kDownloadWriteStall);
    auto write_op = stream.write_all(bytes);
    const Result<void> written = co_await std::move(write_op);
    watchdog.disarm();
    co_return written.ok();
}

// One piece into the source's buffer: at once when the page cache holds it, else on the
// blocking pool, so a worker never waits for the disk.
awaitable<Result<std::size_t>> read_piece(std::shared_ptr<PieceSource> source, std::uint64_t offset,
                                          std::size_t want) {
    if (auto ready = platform::read_at_if_ready(source->file, offset, source->buffer.data(), want))
        co_return std::move(*ready);
    auto read_op = spawn_blocking([source, offset, want] {
        return platform::read_at(source->file, offset, source->buffer.data(), want);
    });
    auto read = co_await std::move(read_op);
    if (!read) co_return read.release_error();
    co_return read.release_value();
}

// Whether the file behind the second handle still has the size and time it was sent for.
bool unchanged(const platform::File& second, const DownloadFile& file) {
    auto now = platform::file_attributes(second);
    return now && now->size == file.size && modified_ns(*now) == file.mtime_ns;
}

awaitable<WriteOutcome> send_file(const ServerState& state, ByteStream& stream,
                                  DownloadFile& file, const RangeChoice& range) {
    const bool partial = range.kind == RangeChoice::Kind::ByteRange;
    const std::uint64_t first = partial ? range.start : 0;
    const std::uint64_t length = partial ? range.end - range.start + 1 : file.size;

    HeaderList extra = {
        {"Content-Disposition", content_disposition(file.name)},
        {"ETag", file.etag},
        {"Last-Modified", http_date(static_cast<std::int64_t>(file.mtime_seconds))},
        {"Accept-Ranges", "bytes"},
    };
    if (partial) {
        extra.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                std::to_string(range.end) + "/" + std::to_string(file.size));
    }
    const std::string head = write_response_head(state.tls, partial ? kPartialContent : 200, length,
                                                 file.mime, extra, kCacheNoStore);

    auto duplicated = platform::duplicate_file(file.source->file);
    if (!duplicated) co_return WriteOutcome{};
    std::optional<platform::File> second(duplicated.release_value());
    // Each piece has its own, longer bound below; the connection's answer bound would cut a
    // slow but moving download short.
    stream.set_write_stall_limit(std::nullopt);
    StreamWatchdog watchdog(stream);
    auto head_op = write_within_stall(stream, watchdog, head);
    const bool head_written = co_await std::move(head_op);
    if (!head_written) co_return WriteOutcome{};

    std::uint64_t offset = first;
    std::uint64_t remaining = length;
    bool complete = true;
    while (remaining > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kDownloadPieceBytes));
        auto read_op = read_piece(file.source, offset, want);
        const Result<std::size_t> read = co_await std::move(read_op);
        if (!read) co_return WriteOutcome{};
        const std::size_t got = *read;
        if (got == 0) {  // the file ended early: the body is cut short
            complete = false;
            break;
        }
        remaining -= got;
        offset += got;
        if (remaining == 0) {
            // The last piece goes out only if the file is still the one the head described.
            complete = unchanged(*second, file);
            second.reset();
            if (!complete) break;
        }
        auto piece_op = write_within_stall(stream, watchdog, std::string_view(file.source->buffer.data(), got));
        const bool piece_written = co_await std::move(piece_op);
        if (!piece_written) co_return WriteOutcome{};
    }
    // A peer that got fewer bytes than the head announced cannot read another answer here.
    co_return WriteOutcome{true, complete};
}

awaitable<WriteOutcome> answer_download(ServerStatePtr state, const HttpRequest& request,
                                        ByteStream& stream) {
    auto prepare_op = prepare(state, request);
    auto prepared = co_await std::move(prepare_op);
    if (auto* failed = std::get_if<FileError>(&prepared)) {
        auto answer_op = answer_error(*state, stream, *failed);
        const WriteOutcome answered = co_await std::move(answer_op);
        co_return answered;
    }
    DownloadFile& file = std::get<DownloadFile>(prepared);
    const RangeChoice range = choose_range(get_header(request.headers, "if-range"),
                                           get_header(request.headers, "range"), file.etag, file.size);
    if (range.kind == RangeChoice::Kind::Unsatisfiable) {
        FileError beyond = FileError::refusal("请求的范围超出文件末尾", kRangeNotSatisfiable);
        Json detail = Json::object();
        detail["size"] = file.size;
        beyond.detail = std::make_shared<const Json>(std::move(detail));
        const HeaderList extra = {{"Content-Range", "bytes */" + std::to_string(file.size)}};
        auto answer_op = answer_error(*state, stream, beyond, extra);
        const WriteOutcome answered = co_await std::move(answer_op);
        co_return answered;
    }
    auto send_op = send_file(*state, stream, file, range);
    const WriteOutcome sent = co_await std::move(send_op);
    co_return sent;
}

// A burst of downloads grows the heap, whose freed pages stay with the process unless asked
// for: once the burst is over they are given back, so an idle gateway returns near its idle
// size.
awaitable<void> release_heap_after_burst(std::weak_ptr<ServerState> weak, std::uint64_t begun) {
    auto pause = sleep_for(real_clock(), kHeapReleaseDelay);
    co_await std::move(pause);
    {
        const auto state = weak.lock();
        const bool quiet = state && state->download_count.load() == 0 && state->downloads_begun.load() == begun;
        if (!quiet) co_return;
    }
    auto release_op = spawn_blocking([] { platform::release_free_heap(); });
    auto released = co_await std::move(release_op);
    (void)released;
}

}  // namespace

awaitable<WriteOutcome> fs_download(ServerStatePtr state, const HttpRequest& request,
                                    ByteStream& stream) {
    CountedDownload counted(*state);
    auto answer_op = answer_download(state, request, stream);
    const WriteOutcome outcome = co_await std::move(answer_op);
    if (counted.end()) {
        auto ex = co_await asio::this_coro::executor;
        spawn_detached(ex, release_heap_after_burst(state, state->downloads_begun.load()));
    }
    co_return outcome;
}

}  // namespace vesk
