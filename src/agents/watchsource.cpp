#include "agents/watchsource.h"

#include <nlohmann/json.hpp>

#include "tavro/calls.h"

namespace vesk {

namespace {

class TavroWatchSource final : public AgentWatcherSource {
public:
    explicit TavroWatchSource(TavroLocator locator) : locator_(std::move(locator)) {}

    bool available() const override { return tavro_available(locator_); }

    awaitable<Result<Json>> agent_list() override {
        auto call = tavro_agent_list(locator_);
        auto listed = co_await std::move(call);
        if (!listed) co_return fail(tavro_call_error_to_error(listed.error()));
        co_return listed.release_value();
    }

    awaitable<WorkspaceLabels> workspace_labels() override {
        auto call = tavro_workspace_list(locator_);
        auto listed = co_await std::move(call);
        if (!listed) co_return WorkspaceLabels{};
        co_return workspace_labels_of(listed.value());
    }

private:
    TavroLocator locator_;
};

}  // namespace

std::shared_ptr<AgentWatcherSource> tavro_watch_source(TavroLocator locator) {
    return std::make_shared<TavroWatchSource>(std::move(locator));
}

Error tavro_call_error_to_error(const TavroCallError& failure) { return failure.to_error(); }

WorkspaceLabels workspace_labels_of(const Json& workspaces) {
    WorkspaceLabels labels;
    if (!workspaces.is_array()) return labels;
    for (const Json& workspace : workspaces) {
        if (!workspace.is_object()) continue;
        auto id = workspace.find("workspace_id");
        auto label = workspace.find("label");
        if (id == workspace.end() || !id->is_string() || label == workspace.end() || !label->is_string()) continue;
        labels[id->get<std::string>()] = label->get<std::string>();
    }
    return labels;
}

}  // namespace vesk
