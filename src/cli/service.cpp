// The service commands' arms; see service.h.
#include "cli/service.h"

#include <utility>

#include "runtime/runtime.h"
#include "service/install.h"
#include "service/uninstall.h"

namespace vesk {

awaitable<Result<int>> install_service_command(CliCommand::InstallService args, Console& console) {
    auto job = spawn_blocking([args = std::move(args), &console] {
        return install_service(args.relay, args.port, args.bind, console);
    });
    auto outcome = co_await std::move(job);
    if (!outcome) co_return outcome.release_error();
    co_return outcome.release_value();
}

awaitable<Result<int>> uninstall_service_command(CliCommand::UninstallService args, Console& console) {
    auto job = spawn_blocking([args, &console] {
        return uninstall_service(uninstall_task_kinds(args.relay, args.all), console);
    });
    auto outcome = co_await std::move(job);
    if (!outcome) co_return outcome.release_error();
    co_return outcome.release_value();
}

}  // namespace vesk
