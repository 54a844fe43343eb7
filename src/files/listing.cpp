// The phone's directory listing; see listing.h.
#include "files/listing.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "files/confine.h"
#include "files/gitquery.h"
#include "files/pathtext.h"
#include "files/readwindow.h"
#include "files/resolve.h"
#include "files/sensitive.h"
#include "platform/browse.h"
#include "state/paths.h"

namespace vesk {

namespace {

constexpr std::string_view kLinkOutsideText = "链接指向工作目录之外";

// One examined entry. Only the kept ones get their git status, so the paths it needs are
// kept short: the name as read, and the resolved path only where it differs (a link).
struct Entry {
    std::string raw_name;  // as the folder holds it
    std::string name;      // as UTF-8, U+FFFD for what is not
    std::string sort_key;  // `name` lower-cased
    std::optional<std::string> resolved_elsewhere;  // resolve_path of the joined name, when it differs
    bool directory = false;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // whole seconds
    bool link = false;
    std::optional<std::string> denied;
    std::optional<std::string> git;
};

// The entry of `raw_name` in `folder`, or none when it is the repository's own folder or
// cannot be examined.
std::optional<Entry> examine(const std::string& folder, const std::string& raw_name,
                             const std::string& root) {
    Entry entry;
    entry.name = utf8_lossy(raw_name);
    if (fold_segment(entry.name) == ".git") return std::nullopt;
    const std::string full = posix_join(folder, raw_name);
    auto seen = platform::path_attributes(full, true);
    if (!seen) return std::nullopt;
    std::string resolved = resolve_path(full);
    entry.raw_name = raw_name;
    entry.sort_key = unicode_lower(entry.name);
    entry.directory = seen->directory;
    entry.size = seen->directory ? 0 : seen->size;
    entry.mtime = modified_whole_seconds(*seen);
    if (auto itself = platform::path_attributes(full, false)) entry.link = itself->reparse_point;
    if (!path_is_within(resolved, root)) {
        entry.denied = std::string(kLinkOutsideText);
    } else if (auto refused = check_requested_name(full)) {
        entry.denied = std::move(refused);
    } else {
        entry.denied = reject_sensitive_path(resolved);
    }
    if (resolved != full) entry.resolved_elsewhere = std::move(resolved);
    return entry;
}

// The entry's status: that of its path in the folder, else that of where it leads.
std::optional<std::string> entry_status(const Entry& entry, const std::string& folder,
                                        const GitStatusMap& status) {
    auto own = git_status_of(posix_join(folder, entry.raw_name), status);
    if (own || !entry.resolved_elsewhere) return own;
    return git_status_of(*entry.resolved_elsewhere, status);
}

Json entry_json(Entry& entry) {
    Json out = Json::object();
    out["name"] = std::move(entry.name);
    out["kind"] = entry.directory ? "dir" : "file";
    out["size"] = entry.size;
    out["mtime"] = entry.mtime;
    if (entry.link) out["link"] = true;
    if (entry.denied) out["denied"] = std::move(*entry.denied);
    if (entry.git) out["git"] = std::move(*entry.git);
    return out;
}

}  // namespace

awaitable<FileResult<Json>> list_dir_with_git(std::string pane, std::string root, Json requested) {
    auto confined = confine_to_pane_dir(root, requested);
    if (!confined) co_return confined.release_error();
    const ConfinedPath where = confined.release_value();
    auto seen = platform::path_attributes(where.path, true);
    if (!seen || !seen->directory) {
        co_return FileError::refusal("不是目录：" + std::string(where.rel.empty() ? "." : where.rel));
    }
    auto names = platform::list_directory(where.path);
    if (!names) co_return FileError::refusal("读不了这个目录：" + names.error().text());

    // git runs while the entries are examined; its answer is awaited after them.
    GitListingQuery git(where.path);
    const std::string root_r = resolve_path(root);
    std::vector<Entry> entries;
    entries.reserve(names->size());
    for (const std::string& name : *names) {
        if (auto entry = examine(where.path, name, root_r)) entries.push_back(std::move(*entry));
    }
    const std::size_t total = entries.size();
    std::vector<std::size_t> order(total);
    for (std::size_t i = 0; i < total; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&entries](std::size_t x, std::size_t y) {
        const Entry& a = entries[x];
        const Entry& b = entries[y];
        if (a.directory != b.directory) return a.directory;
        return a.sort_key < b.sort_key;
    });
    order.resize(std::min(total, kListingMaxEntries));

    auto status_op = git.answer();
    const std::optional<GitStatusMap> status = co_await std::move(status_op);
    Json listed = Json::array();
    for (std::size_t index : order) {
        Entry& entry = entries[index];
        if (status) entry.git = entry_status(entry, where.path, *status);
        listed.push_back(entry_json(entry));
    }

    Json answer = Json::object();
    answer["pane"] = std::move(pane);
    answer["root"] = root_r;
    answer["path"] = where.rel;
    answer["entries"] = std::move(listed);
    answer["total"] = total;
    answer["truncated"] = total > kListingMaxEntries;
    answer["git"] = status.has_value();
    co_return answer;
}

}  // namespace vesk
