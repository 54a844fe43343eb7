// What the agent watcher reads of tavro, behind a small interface: whether tavro is there,
// its agent list, and the labels of its workspaces. One implementation over the shared
// tavro locator.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "async/async.h"
#include "base/json.h"
#include "base/result.h"
#include "tavro/locator.h"
#include "tavro/run.h"

namespace vesk {

// Workspace id to label; no order.
using WorkspaceLabels = std::unordered_map<std::string, std::string>;

class AgentWatcherSource {
public:
    virtual ~AgentWatcherSource() = default;
    virtual bool available() const = 0;
    // The elements of the `agents` array of tavro's reply; a failed call as an error.
    virtual awaitable<Result<Json>> agent_list() = 0;
    // Never fails: a failed listing gives no labels.
    virtual awaitable<WorkspaceLabels> workspace_labels() = 0;
};

// The source over tavro's command-line client.
std::shared_ptr<AgentWatcherSource> tavro_watch_source(TavroLocator locator);

// A failed tavro call as a plain error with the call's message; its data is dropped.
Error tavro_call_error_to_error(const TavroCallError& failure);

// Pure: workspace_id to label of a `workspace list` array; elements without a string
// `workspace_id` and `label` are skipped, a later id replaces an earlier one.
WorkspaceLabels workspace_labels_of(const Json& workspaces);

}  // namespace vesk
