// The two scheduled tasks of this program: the direct gateway (`serve`) and the relay bridge
// (`relay run`), with their task names, log files and the arguments their task starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace vesk {

enum class ServiceTaskKind { Gateway, Relay };
inline constexpr std::string_view kGatewayTaskName = "VeskGateway";
inline constexpr std::string_view kRelayTaskName = "VeskRelay";
inline constexpr std::string_view kGatewayLogName = "vesk.log";
inline constexpr std::string_view kRelayLogName = "vesk-relay.log";
// The hidden option of `serve` and `relay run` that points their output at a file.
inline constexpr std::string_view kLogFileOption = "--log-file";

std::string_view service_task_name(ServiceTaskKind kind);
std::string_view service_log_name(ServiceTaskKind kind);
// <config_dir>/tavro-mobile/<log name>: the log the task's program appends to.
Path service_log_path(ServiceTaskKind kind);

// The arguments of the task's program before its log option: "serve" "--bind" <bind> "--port"
// <port> for the gateway, "relay" "run" for the relay bridge.
std::vector<std::string> service_base_arguments(ServiceTaskKind kind, std::uint16_t port,
                                                std::string_view bind);

}  // namespace vesk
