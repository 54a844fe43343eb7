#include "workspace/transcript.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/siphash.h"
#include "base/text.h"
#include "gateway/longpoll.h"
#include "platform/browse.h"
#include "platform/logread.h"
#include "runtime/runtime.h"
#include "tavro/phoneid.h"
#include "transcripts/claudelog.h"
#include "transcripts/codexlog.h"
#include "transcripts/procsession.h"
#include "transcripts/sessionfile.h"
#include "transcripts/transcript.h"
#include "workspace/compress.h"
#include "workspace/layouttree.h"
#include "workspace/snapshot.h"

namespace vesk {

namespace {

bool is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::uint64_t offset_arg(const Json& value) {
    if (!py_bool(value)) return 0;
    const auto number = py_int(value);
    return number && *number > 0 ? static_cast<std::uint64_t>(*number) : 0;
}

// None when the phone gave no cursor; the text of a bad one in `bad`.
std::optional<std::string> before_arg(const Json& value, bool& bad) {
    bad = false;
    if (value.is_null()) return std::nullopt;
    if (!value.is_string() || utf8_length(value.get_ref<const std::string&>()) > kTranscriptBeforeMaxChars) {
        bad = true;
        return std::nullopt;
    }
    if (value.get_ref<const std::string&>().empty()) return std::nullopt;
    return value.get<std::string>();
}

TranscriptParser parser_of(std::string_view agent) {
    if (agent == "claude") return parse_claude_transcript;
    if (agent == "codex") return parse_codex_transcript;
    return nullptr;
}

std::optional<std::uint64_t> log_size(const std::string& path) {
    auto attributes = platform::stat_path(utf8_path(path));
    if (!attributes) return std::nullopt;
    return attributes->size;
}

}  // namespace

awaitable<TavroResult<PaneLog>> pane_session_file(TavroLocator locator, std::string pane) {
    auto taken = tavro_api_snapshot(locator);
    auto snapshot = co_await std::move(taken);
    if (!snapshot) co_return snapshot.release_error();
    PaneLog log;
    for (const Json* entry : object_list_at(*snapshot, "panes")) {
        if (!is_text(py_get(*entry, "pane_id"), pane)) continue;
        const Json& session = py_get(*entry, "agent_session");
        if (session.is_object() && is_text(py_get(session, "kind"), "id")) {
            log.agent = py_str_or_empty(py_get(session, "agent"));
            log.path = find_session_file(log.agent, py_str_or_empty(py_get(session, "value")));
        }
        break;
    }
    if (!log.path) {
        if (const auto tavro = tavro_binary_path(locator)) {
            auto search = agent_process_session(*tavro, pane);
            auto found = co_await std::move(search);
            if (found) {
                log.agent = found->agent;
                log.path = found->path;
            }
        }
    }
    co_return log;
}

bool log_changed_since(const std::string& path, std::uint64_t offset) {
    auto file = platform::open_following(path);
    if (!file) return false;
    auto attributes = platform::file_attributes(*file);
    if (!attributes || !attributes->regular) return false;
    if (attributes->size < offset) return true;
    std::vector<char> chunk(kLogChangeChunkBytes);
    std::uint64_t at = offset;
    while (at < attributes->size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), attributes->size - at));
        auto got = platform::read_at(*file, at, chunk.data(), want);
        if (!got || *got == 0) return false;
        if (std::find(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got), '\n') !=
            chunk.begin() + static_cast<std::ptrdiff_t>(*got))
            return true;
        at += *got;
    }
    return false;
}

awaitable<LogWaitOutcome> wait_for_log_change(std::string path, std::uint64_t offset, SteadyTime deadline,
                                              TavroLocator locator, std::string pane, const Clock& clock) {
    SteadyTime last_path_check = clock.now();
    for (;;) {
        auto testing = spawn_blocking([path, offset] { return log_changed_since(path, offset); });
        auto changed = co_await std::move(testing);
        if (changed && *changed) co_return LogChanged{};
        const SteadyTime now = clock.now();
        if (now >= deadline) co_return LogDeadline{};
        if (now - last_path_check >= kLogRecheckPath) {
            last_path_check = now;
            auto resolving = pane_session_file(locator, pane);
            auto resolved = co_await std::move(resolving);
            if (resolved && resolved->path && *resolved->path != path) co_return resolved.release_value();
        }
        const auto pause = std::min<std::chrono::nanoseconds>(kLogChangePoll, deadline - now);
        co_await sleep_for(clock, pause);
    }
}

Json fit_transcript_entries(Json entries, bool& older) {
    for (;;) {
        CompressedText packed = compress_pane_text(json_dumps(entries, kJsonPythonDefaultUnicode), kTranscriptCompressBudget);
        if (packed.z.size() <= kTranscriptBudgetChars || entries.size() < 2) return compressed_text_json(packed);
        const std::size_t drop = std::max<std::size_t>(entries.size() / 4, 1);
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
        older = true;
    }
}

awaitable<ValueOr<Json, std::string>> tui_transcript(TavroLocator locator, Json pane, Json offset_value,
                                                     Json before_value, Json file,
                                                     std::optional<std::chrono::nanoseconds> wait, std::string key) {
    if (auto bad = check_phone_id_value("pane", pane)) co_return *bad;
    const std::string pane_id = pane.get<std::string>();
    std::uint64_t offset = offset_arg(offset_value);
    bool bad_before = false;
    const std::optional<std::string> before = before_arg(before_value, bad_before);
    if (bad_before) co_return std::string("bad before");

    auto resolving = pane_session_file(locator, pane_id);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return resolved.error().message();
    PaneLog log = resolved.release_value();

    bool reset = false;
    bool waited = true;
    if (log.path && file.is_string() && !file.get_ref<const std::string&>().empty() &&
        file.get_ref<const std::string&>() != text_hash_hex(*log.path)) {
        offset = 0;
        reset = true;
    }
    if (wait && offset > 0 && !before && !reset && log.path) {
        if (auto slot = acquire_longpoll_slot(key)) {
            auto waiting = wait_for_log_change(*log.path, offset, real_clock().now() + *wait, locator, pane_id);
            LogWaitOutcome outcome = co_await std::move(waiting);
            if (auto* renewed = std::get_if<PaneLog>(&outcome)) {
                log = std::move(*renewed);
                offset = 0;
                reset = true;
            }
        } else {
            waited = false;
        }
    }
    if (offset > 0 && log.path && !before) {
        const auto size = log_size(*log.path);
        if (size && *size < offset) {
            offset = 0;
            reset = true;
        }
    }
    const TranscriptParser parser = parser_of(log.agent);
    if (!log.path || parser == nullptr) co_return std::string(kNoTranscriptText);

    auto reading = read_transcript(*log.path, offset, before, parser);
    auto page = co_await std::move(reading);
    if (!page) co_return page.release_error();
    const Json& entries = py_get(*page, "entries");
    bool older = py_bool(py_get(*page, "older"));
    Json packed = fit_transcript_entries(entries.is_array() ? entries : Json::array(), older);

    Json answer = Json::object();
    answer["z"] = std::move(packed["z"]);
    answer["size"] = std::move(packed["size"]);
    answer["offset"] = py_get(*page, "offset");
    answer["older"] = older;
    answer["file"] = text_hash_hex(*log.path);
    if (reset) answer["reset"] = true;
    if (!waited) answer["waited"] = false;
    co_return answer;
}

}  // namespace vesk
