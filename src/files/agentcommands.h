// The phone's request for the slash commands and skills of the agent in a tavro pane: the pane
// is looked up in tavro's snapshot (not cached) for its agent and folder, the folder's git
// top-level is the project, and the agent's folders are scanned on the blocking pool. A scan's
// list is kept kAgentCommandsFresh per (agent, project) in the road's AgentCommandsCache.
// Every problem narrows the answer; none is an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/async.h"
#include "async/clock.h"
#include "base/json.h"
#include "files/agentkind.h"
#include "gateway/serverstate.h"
#include "tavro/locator.h"

namespace vesk {

inline constexpr auto kAgentCommandsFresh = std::chrono::seconds(30);
inline constexpr std::size_t kPhoneAgentMaxChars = 32;  // of the phone's "agent" text

// Scan lists by (agent, project folder; none is a key of its own), aged on the steady clock.
// The mutex is held for a lookup or a store with the answer it builds, never across a wait.
class AgentCommandsCache {
public:
    explicit AgentCommandsCache(const Clock& clock = real_clock()) : clock_(clock) {}

    // The answer built from a fresh entry; none when there is none.
    std::optional<Json> fresh_answer(AgentKind kind, const std::optional<std::string>& project);
    // Drops the entries that are no longer fresh, stores `list` for the key and answers it.
    Json store_and_answer(AgentKind kind, const std::optional<std::string>& project, std::vector<Json> list);

private:
    using Key = std::pair<AgentKind, std::optional<std::string>>;
    struct Stored {
        SteadyTime at;
        std::vector<Json> list;
    };
    bool is_fresh(const Stored& stored, SteadyTime now) const { return now - stored.at < kAgentCommandsFresh; }

    const Clock& clock_;
    std::mutex mutex_;
    std::map<Key, Stored> entries_;
};

// The direct server's cache, made on first use and kept in its ServerSlots.
std::shared_ptr<AgentCommandsCache> server_agent_commands_cache(ServerState& state);

// {"agent": name, "commands": [...]} (and "truncated": true when it had to be shrunk). `pane`
// and `agent` are the request's texts ("" when absent); the phone's agent decides only when
// the pane gives neither an agent nor a folder. An agent that is not known answers
// {"agent": <the pane's agent text>, "commands": []} and scans nothing.
awaitable<Json> agent_slash_commands(std::string pane, std::string agent, TavroLocator tavro,
                                     std::shared_ptr<AgentCommandsCache> cache);

}  // namespace vesk
