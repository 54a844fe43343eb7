// The agent-commands request; see agentcommands.h.
#include "files/agentcommands.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "files/commandscan.h"
#include "files/gitquery.h"
#include "files/panearg.h"
#include "files/panedir.h"
#include "files/resolve.h"
#include "files/sensitive.h"
#include "platform/fs.h"
#include "runtime/runtime.h"
#include "tavro/reply.h"
#include "tavro/run.h"

namespace vesk {

namespace {

// What the snapshot tells of a pane; both empty when tavro or the pane is not there.
struct PaneFacts {
    std::string agent;
    std::string folder;
};

std::string string_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

awaitable<PaneFacts> pane_facts(const TavroLocator& tavro, const std::string& pane_id) {
    if (pane_id.empty() || !tavro_available(tavro)) co_return PaneFacts{};
    auto snapshot_op = run_tavro(kTavroCallTimeout, tavro, {"api", "snapshot"});
    auto reply = co_await std::move(snapshot_op);
    if (!reply) co_return PaneFacts{};
    const Json result = reply_result_object(*reply);
    const auto snapshot = result.find("snapshot");
    if (snapshot == result.end()) co_return PaneFacts{};
    const Json* pane = find_snapshot_pane(*snapshot, Json(pane_id));
    if (pane == nullptr) co_return PaneFacts{};
    const auto agent = pane->find("agent");
    co_return PaneFacts{agent == pane->end() ? std::string() : string_or_empty(*agent),
                        string_or_empty(pane_folder_value(*pane))};
}

// The git top-level of the pane's folder when the folder is an absolute, existing directory
// and neither it nor the top-level is refused by the sensitive-path rules.
awaitable<std::optional<std::string>> project_folder(std::string folder) {
    if (folder.empty() || folder.front() != '/') co_return std::nullopt;
    const auto seen = platform::path_attributes(folder, true);
    if (!seen || !seen->directory) co_return std::nullopt;
    if (reject_sensitive_path(resolve_path(folder))) co_return std::nullopt;
    auto toplevel_op = git_toplevel(folder);
    std::string root = co_await std::move(toplevel_op);
    if (reject_sensitive_path(root)) co_return std::nullopt;
    co_return root;
}

}  // namespace

std::optional<Json> AgentCommandsCache::fresh_answer(AgentKind kind, const std::optional<std::string>& project) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(Key(kind, project));
    if (it == entries_.end() || !is_fresh(it->second, clock_.now())) return std::nullopt;
    return command_entries_json(kind, it->second.list);
}

Json AgentCommandsCache::store_and_answer(AgentKind kind, const std::optional<std::string>& project,
                                          std::vector<Json> list) {
    std::lock_guard<std::mutex> lock(mutex_);
    const SteadyTime now = clock_.now();
    std::erase_if(entries_, [&](const auto& entry) { return !is_fresh(entry.second, now); });
    entries_.insert_or_assign(Key(kind, project), Stored{now, list});
    return command_entries_json(kind, std::move(list));
}

std::shared_ptr<AgentCommandsCache> server_agent_commands_cache(ServerState& state) {
    std::lock_guard<std::mutex> lock(state.slots->mutex);
    if (!state.slots->agent_commands) state.slots->agent_commands = std::make_shared<AgentCommandsCache>();
    return state.slots->agent_commands;
}

awaitable<Json> agent_slash_commands(std::string pane, std::string agent, TavroLocator tavro,
                                     std::shared_ptr<AgentCommandsCache> cache) {
    const std::string pane_id = clean_pane_arg(json_string(pane));
    auto facts_op = pane_facts(tavro, pane_id);
    const PaneFacts facts = co_await std::move(facts_op);

    const bool pane_silent = facts.agent.empty() && facts.folder.empty();
    const AgentKind kind = pane_silent
                               ? parse_agent_kind(std::string_view(agent).substr(0, utf8_prefix_bytes(agent, kPhoneAgentMaxChars)))
                               : parse_agent_kind(facts.agent);
    if (kind == AgentKind::Unknown) {
        Json answer = Json::object();
        answer["agent"] = facts.agent;
        answer["commands"] = Json::array();
        co_return answer;
    }
    std::optional<std::string> project;
    if (!pane_silent) {
        auto project_op = project_folder(facts.folder);
        project = co_await std::move(project_op);
    }

    if (auto answer = cache->fresh_answer(kind, project)) co_return std::move(*answer);
    auto scan_op = spawn_blocking([kind, project] { return scan_agent_commands_task(kind, project); });
    auto scanned = co_await std::move(scan_op);
    std::vector<Json> list;
    if (scanned) list = scanned.release_value();
    co_return cache->store_and_answer(kind, project, std::move(list));
}

}  // namespace vesk
