#include "api/agents.h"

#include <nlohmann/json.hpp>

#include "tavro/calls.h"

namespace vesk {

awaitable<TavroResult<AgentList>> agents_with_status(TavroLocator locator,
                                                     std::function<SocketTime()> read_generation) {
    for (int reading = 0; reading < kAgentListStableReadings; ++reading) {
        const SocketTime before = read_generation();
        auto list_op = tavro_agent_list(locator);
        auto list = co_await std::move(list_op);
        if (!list) co_return list.release_error();
        const SocketTime after = read_generation();
        if (before == after) co_return AgentList{list.release_value(), after};
    }
    // tavro kept re-creating its socket: the last list goes out with the generation seen
    // just before it.
    const SocketTime generation = read_generation();
    auto list_op = tavro_agent_list(locator);
    auto list = co_await std::move(list_op);
    if (!list) co_return list.release_error();
    co_return AgentList{list.release_value(), generation};
}

awaitable<TavroResult<Json>> send_agent_keys(TavroLocator locator, std::string target,
                                             std::vector<std::string> keys) {
    auto reply_op = tavro_agent_send_keys(std::move(locator), std::move(target), std::move(keys));
    auto reply = co_await std::move(reply_op);
    co_return reply;
}

}  // namespace vesk
