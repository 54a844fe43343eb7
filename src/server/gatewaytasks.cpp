// The gateway's background helpers. Neither the agent watcher nor the agent-program scan is
// part of this build yet: both start nothing.
#include "server/gatewaytasks.h"

#include <utility>

namespace vesk {

GatewayBackgroundTasks start_gateway_background_tasks(std::shared_ptr<SharedStateStore> store,
                                                      HostLog log) {
    (void)store;
    (void)log;
    return {};
}

}  // namespace vesk
