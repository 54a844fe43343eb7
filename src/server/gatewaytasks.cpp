// The gateway's background helpers: the agent-status watcher over the process's state store.
#include "server/gatewaytasks.h"

#include <utility>

#include "runtime/runtime.h"

namespace vesk {

GatewayBackgroundTasks start_gateway_background_tasks(std::shared_ptr<SharedStateStore> store,
                                                      HostLog log) {
    GatewayBackgroundTasks tasks;
    tasks.agent_watcher = spawn(agent_watch_loop(new_host_context(std::move(store), false, std::move(log))));
    return tasks;
}

}  // namespace vesk
