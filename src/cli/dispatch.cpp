// The command dispatcher.
#include "cli/dispatch.h"

#include <string>
#include <type_traits>
#include <utility>

#include "agents/stopsnapshot.h"
#include "cli/add.h"
#include "cli/devices.h"
#include "cli/pair.h"
#include "cli/relay.h"
#include "cli/serve.h"
#include "cli/service.h"
#include "cli/status.h"

namespace vesk {

namespace {

// The Stop hook must never hold the agent up: once its steps are done or out of time, the
// process ends at once, whatever blocking work (a read of standard input still open) is left.
awaitable<Result<int>> stop_snapshot_command(CliCommand::StopSnapshot command) {
    auto run = run_stop_snapshot(std::move(command.agent));
    (void)co_await std::move(run);
    end_stop_snapshot_process();
    co_return 0;
}

}  // namespace

awaitable<Result<int>> run_command(CliCommand command, Console& console) {
    auto& value = command.value;
    if (auto* serve = std::get_if<CliCommand::Serve>(&value)) {
        co_return co_await run_serve(std::move(*serve), console);
    }
    if (auto* pair = std::get_if<CliCommand::Pair>(&value)) {
        co_return co_await pair_command(std::move(*pair), console);
    }
    if (auto* add = std::get_if<CliCommand::Add>(&value)) {
        co_return co_await add_command(std::move(*add), console);
    }
    if (auto* relay = std::get_if<CliCommand::Relay>(&value)) {
        co_return co_await run_relay_command(std::move(*relay), console);
    }
    if (std::holds_alternative<CliCommand::Status>(value)) {
        co_return co_await status_command(console);
    }
    if (auto* devices = std::get_if<CliCommand::Devices>(&value)) {
        co_return devices_command(*devices, console);
    }
    if (auto* install = std::get_if<CliCommand::InstallService>(&value)) {
        co_return co_await install_service_command(std::move(*install), console);
    }
    if (auto* uninstall = std::get_if<CliCommand::UninstallService>(&value)) {
        co_return co_await uninstall_service_command(std::move(*uninstall), console);
    }
    auto& snapshot = std::get<CliCommand::StopSnapshot>(value);
    co_return co_await stop_snapshot_command(std::move(snapshot));
}

}  // namespace vesk
