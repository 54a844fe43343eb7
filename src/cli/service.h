// The arms of `vesk install-service` and `vesk uninstall-service`. The commands' work blocks
// (child processes, polls 250 ms apart), so it runs on the blocking pool.
#pragma once

#include "async/async.h"
#include "base/console.h"
#include "base/result.h"
#include "cli/args.h"

namespace vesk {

awaitable<Result<int>> install_service_command(CliCommand::InstallService args, Console& console);
awaitable<Result<int>> uninstall_service_command(CliCommand::UninstallService args, Console& console);

}  // namespace vesk
