// tavro's agents as the API serves them: the agent list paired with the generation of the
// tavro server it came from, and keys typed into an agent.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "async/async.h"
#include "base/json.h"
#include "tavro/events.h"  // SocketTime, tavro_socket_mtime
#include "tavro/locator.h"
#include "tavro/run.h"

namespace vesk {

// Readings of the list whose generation must hold still before the last, unchecked one.
inline constexpr int kAgentListStableReadings = 3;

// A template only so this header can keep to json_fwd.hpp; use AgentList.
template <typename J = Json>
struct BasicAgentList {
    J agents;                   // the "agents" array of `agent list`, in tavro's order
    SocketTime generation = 0;  // the tavro socket's change time the list belongs to
};
using AgentList = BasicAgentList<>;

// Reads the generation, the list, and the generation again, up to kAgentListStableReadings
// times, until both readings agree; then once more (generation, list) without a check. A
// failed `agent list` ends it at once with that failure, with no retry. `read_generation` is
// the socket time reader (tests count its calls).
awaitable<TavroResult<AgentList>> agents_with_status(
    TavroLocator locator, std::function<SocketTime()> read_generation = tavro_socket_mtime);

// `agent send-keys <target> -- <key>...` with the 8 s limit (tavro_agent_send_keys): the
// target checked as a phone id, "no keys given" for an empty list without running tavro.
awaitable<TavroResult<Json>> send_agent_keys(TavroLocator locator, std::string target,
                                             std::vector<std::string> keys);

}  // namespace vesk
