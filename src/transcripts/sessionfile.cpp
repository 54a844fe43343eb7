// The session-file lookup; see sessionfile.h.
#include "transcripts/sessionfile.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"
#include "files/resolve.h"
#include "platform/browse.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "state/paths.h"
#include "transcripts/lognames.h"

namespace vesk {

namespace {

constexpr std::string_view kLogSuffix = ".jsonl";

// Agent and id, joined by ":", to the path a search found. Entries are only ever replaced.
struct SessionFileCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::string> paths;
};

SessionFileCache& session_file_cache() {
    static SessionFileCache cache;
    return cache;
}

bool valid_utf8(std::string_view text) { return !utf8_validate(text).has_value(); }

std::string log_root(const char* variable, std::string_view below_home) {
    if (auto value = platform::get_env(variable); value && !value->empty() && valid_utf8(*value))
        return *value;
    return posix_join(expand_home(), below_home);
}

// The resolved root followed by "/": what a log's resolved path must start with.
std::string root_prefix(const std::string& root) { return resolve_path(root) + "/"; }

// The resolved form of `candidate` when it lies below the root and names a regular file.
std::optional<std::string> accepted_log(const std::string& candidate, const std::string& prefix) {
    std::string resolved = resolve_path(candidate);
    if (!resolved.starts_with(prefix) || !is_plain_file(resolved)) return std::nullopt;
    return resolved;
}

}  // namespace

std::string codex_sessions_dir() { return log_root("VESK_CODEX_SESSIONS", ".codex/sessions"); }

std::string claude_projects_dir() { return log_root("VESK_CLAUDE_PROJECTS", ".claude/projects"); }

std::vector<std::string> list_dir_entries(std::string_view folder, bool dirs_only) {
    auto listed = platform::list_directory(folder);
    if (!listed) return {};
    std::vector<std::string> names;
    names.reserve(listed->size());
    for (std::string& name : *listed) {
        if (name.empty() || name.front() == '.' || !valid_utf8(name)) continue;
        if (dirs_only) {
            auto attributes = platform::path_attributes(posix_join(folder, name), true);
            if (!attributes || !attributes->directory) continue;
        }
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

void walk_codex_days(const std::string& root,
                     const std::function<void(const std::string& day_dir, const std::string& name)>& visit) {
    for (const std::string& year : list_dir_entries(root, true)) {
        const std::string year_dir = posix_join(root, year);
        for (const std::string& month : list_dir_entries(year_dir, true)) {
            const std::string month_dir = posix_join(year_dir, month);
            for (const std::string& day : list_dir_entries(month_dir, true)) {
                const std::string day_dir = posix_join(month_dir, day);
                for (const std::string& name : list_dir_entries(day_dir, false)) visit(day_dir, name);
            }
        }
    }
}

std::optional<std::string> codex_session_file(std::string_view session_id) {
    if (!is_session_id(session_id)) return std::nullopt;
    const std::string root = codex_sessions_dir();
    // The whole tree is walked first: the candidate whose path sorts first wins.
    std::vector<std::string> candidates;
    walk_codex_days(root, [&](const std::string& day_dir, const std::string& name) {
        if (is_rollout_name_for(name, session_id)) candidates.push_back(posix_join(day_dir, name));
    });
    if (candidates.empty()) return std::nullopt;
    std::sort(candidates.begin(), candidates.end());
    const std::string prefix = root_prefix(root);
    for (const std::string& candidate : candidates) {
        if (auto found = accepted_log(candidate, prefix)) return found;
    }
    return std::nullopt;
}

std::optional<std::string> claude_session_file(std::string_view session_id) {
    if (!is_session_id(session_id)) return std::nullopt;
    const std::string root = claude_projects_dir();
    const std::string prefix = root_prefix(root);
    std::string file_name(session_id);
    file_name += kLogSuffix;
    for (const std::string& project : list_dir_entries(root, true)) {
        const std::string candidate = posix_join(posix_join(root, project), file_name);
        if (!platform::path_attributes(candidate, false)) continue;
        if (auto found = accepted_log(candidate, prefix)) return found;
    }
    return std::nullopt;
}

std::optional<std::string> find_session_file(std::string_view agent, std::string_view session_id) {
    std::optional<std::string> (*search)(std::string_view) = nullptr;
    if (agent == "codex") search = codex_session_file;
    else if (agent == "claude") search = claude_session_file;
    else return std::nullopt;

    std::string key(agent);
    key += ':';
    key += session_id;
    SessionFileCache& cache = session_file_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (const auto hit = cache.paths.find(key); hit != cache.paths.end() && is_plain_file(hit->second))
            return hit->second;
    }
    auto found = search(session_id);
    if (!found) return std::nullopt;
    std::lock_guard lock(cache.mutex);
    cache.paths.insert_or_assign(std::move(key), *found);
    return found;
}

bool pane_has_session_file(const Json& pane) {
    const Json& session = py_get(pane, "agent_session");
    if (!session.is_object()) return false;
    const Json& kind = py_get(session, "kind");
    if (!kind.is_string() || kind.get_ref<const std::string&>() != "id") return false;
    return find_session_file(py_str_or_empty(py_get(session, "agent")),
                             py_str_or_empty(py_get(session, "value")))
        .has_value();
}

}  // namespace vesk
