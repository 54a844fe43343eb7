// The folder of a pane; see panedir.h.
#include "files/panedir.h"

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "files/gitquery.h"
#include "files/resolve.h"
#include "files/sensitive.h"
#include "tavro/reply.h"
#include "tavro/run.h"

namespace vesk {

namespace {

constexpr std::string_view kNoFocusedPane = "（没有聚焦的窗格）";
constexpr std::string_view kNoWorkingDirText = "这个窗格没有可用的工作目录";

std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : py_repr(id); }

Json member_or_null(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// The working directory tavro reports, when it names an existing directory.
std::optional<std::string> usable_working_dir(const Json& pane) {
    const Json cwd = pane_folder_value(pane);
    if (!cwd.is_string()) return std::nullopt;
    std::string text = cwd.get<std::string>();
    if (text.empty()) return std::nullopt;
    auto seen = platform::path_attributes(text, true);
    if (!seen || !seen->directory) return std::nullopt;
    return text;
}

}  // namespace

const Json* find_snapshot_pane(const Json& snapshot, const Json& target) {
    if (!snapshot.is_object()) return nullptr;
    auto panes = snapshot.find("panes");
    if (panes == snapshot.end() || !panes->is_array()) return nullptr;
    for (const Json& pane : *panes) {
        if (pane.is_object() && member_or_null(pane, "pane_id") == target) return &pane;
    }
    return nullptr;
}

Json pane_folder_value(const Json& pane) {
    Json cwd = member_or_null(pane, "cwd");
    if (!py_bool(cwd)) cwd = member_or_null(pane, "foreground_cwd");
    return cwd;
}

std::optional<PaneDir> PaneDirCache::fresh(const std::string& pane, SteadyTime now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(pane);
    if (it == entries_.end() || now - it->second.at >= kPaneDirFresh) return std::nullopt;
    return it->second.dir;
}

void PaneDirCache::store(const std::string& pane, PaneDir dir, SteadyTime now) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.insert_or_assign(pane, Stored{std::move(dir), now});
}

std::shared_ptr<FilesContext> server_files_context(ServerState& state) {
    std::lock_guard<std::mutex> lock(state.slots->mutex);
    if (!state.slots->files) state.slots->files = std::make_shared<FilesContext>(state.tavro);
    return state.slots->files;
}

awaitable<FileResult<PaneDir>> pane_cwd(std::shared_ptr<FilesContext> context, std::string pane) {
    if (auto cached = context->cache.fresh(pane, context->clock.now())) co_return std::move(*cached);

    auto snapshot_op = run_tavro(kTavroCallTimeout, context->tavro, {"api", "snapshot"});
    auto reply = co_await std::move(snapshot_op);
    if (!reply) co_return FileError::from_tavro(reply.error());
    const Json result = reply_result_object(*reply);
    Json snapshot = member_or_null(result, "snapshot");
    if (!py_bool(snapshot)) snapshot = Json::object();
    const Json target = pane.empty() ? member_or_null(snapshot, "focused_pane_id") : Json(pane);

    const Json* found = find_snapshot_pane(snapshot, target);
    if (found == nullptr) {
        const std::string named = py_bool(target) ? id_text(target) : std::string(kNoFocusedPane);
        co_return FileError::refusal("找不到窗格 " + named);
    }
    const auto cwd = usable_working_dir(*found);
    if (!cwd) co_return FileError::refusal(std::string(kNoWorkingDirText));
    const std::string resolved = resolve_path(*cwd);
    if (auto refused = reject_sensitive_path(resolved)) co_return FileError::refusal(std::move(*refused));

    auto toplevel_op = git_toplevel(*cwd);
    std::string root = co_await std::move(toplevel_op);
    std::string start = relative_path(resolved, root);
    if (start == ".") start.clear();
    PaneDir dir{id_text(target), std::move(root), std::move(start)};
    context->cache.store(pane, dir, context->clock.now());
    co_return dir;
}

}  // namespace vesk
