// The folder of a tavro pane that bounds its file requests: the pane's working directory from
// tavro's snapshot, the git top-level above it (files/gitquery.h) as the root, and the
// directory relative to that root as the start. An answer is kept for kPaneDirFresh per pane
// argument in the FilesContext of the road that asked (the direct server, or one relay
// session).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/async.h"
#include "async/clock.h"
#include "base/json.h"
#include "files/fileerror.h"
#include "gateway/serverstate.h"
#include "tavro/locator.h"

namespace vesk {

inline constexpr auto kPaneDirFresh = std::chrono::seconds(10);

struct PaneDir {
    std::string pane;   // the pane id as text
    std::string root;   // absolute slash text: bounds every file request of the pane
    std::string start;  // the working directory relative to `root`; "" for the root itself
};

// Pane argument ("" for the focused pane) → the last successful lookup and when it was made.
// The mutex is held only to look up or store, never across a child or a wait.
class PaneDirCache {
public:
    std::optional<PaneDir> fresh(const std::string& pane, SteadyTime now) const;
    void store(const std::string& pane, PaneDir dir, SteadyTime now);

private:
    struct Stored {
        PaneDir dir;
        SteadyTime at;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Stored> entries_;
};

// What a dispatcher holds for the file requests.
struct FilesContext {
    explicit FilesContext(TavroLocator tavro_in, const Clock& clock_in = real_clock())
        : tavro(std::move(tavro_in)), clock(clock_in) {}
    TavroLocator tavro;
    PaneDirCache cache;
    const Clock& clock;  // ages the cache
};

// The first pane object of a tavro snapshot whose "pane_id" equals `target` (JSON equality: a
// number never equals a text); null when there is none or the snapshot has no "panes" list.
const Json* find_snapshot_pane(const Json& snapshot, const Json& target);
// A pane's folder as tavro reports it: its "cwd" when that is truthy, else its
// "foreground_cwd" (null when missing).
Json pane_folder_value(const Json& pane);

// The direct server's context, made on first use and kept in its ServerSlots; the file
// requests and the downloads share it.
std::shared_ptr<FilesContext> server_files_context(ServerState& state);

// The pane's folder (`pane` cleaned by clean_pane_arg; "" for the focused pane): from the
// cache while it is fresh, else from `tavro api snapshot` (a failed call handed on as it is)
// and git. Refusals: "找不到窗格 {}", "这个窗格没有可用的工作目录", or the sensitive-path
// refusal of the working directory.
awaitable<FileResult<PaneDir>> pane_cwd(std::shared_ptr<FilesContext> context, std::string pane);

}  // namespace vesk
