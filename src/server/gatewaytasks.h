// The long-lived helpers that run beside the gateway: the agent-status watcher (which keeps
// tavro's event stream followed).
#pragma once

#include <memory>

#include "agents/watcher.h"
#include "async/taskguard.h"
#include "state/hostcontext.h"

namespace vesk {

// What `serve` keeps until it returns; dropping it aborts the watcher.
struct GatewayBackgroundTasks {
    TaskGuard agent_watcher;
};

// The agent watcher over the process's state store, logging through `log`.
GatewayBackgroundTasks start_gateway_background_tasks(std::shared_ptr<SharedStateStore> store,
                                                      HostLog log);

}  // namespace vesk
