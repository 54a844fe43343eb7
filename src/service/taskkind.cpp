// The two scheduled tasks; see taskkind.h.
#include "service/taskkind.h"

#include "state/paths.h"
#include "state/state.h"

namespace vesk {

std::string_view service_task_name(ServiceTaskKind kind) {
    return kind == ServiceTaskKind::Gateway ? kGatewayTaskName : kRelayTaskName;
}

std::string_view service_log_name(ServiceTaskKind kind) {
    return kind == ServiceTaskKind::Gateway ? kGatewayLogName : kRelayLogName;
}

Path service_log_path(ServiceTaskKind kind) {
    return config_dir() / kStateDirName / service_log_name(kind);
}

std::vector<std::string> service_base_arguments(ServiceTaskKind kind, std::uint16_t port,
                                                std::string_view bind) {
    if (kind == ServiceTaskKind::Relay) return {"relay", "run"};
    return {"serve", "--bind", std::string(bind), "--port", std::to_string(port)};
}

}  // namespace vesk
