// One run of the desktop app's layout command.
#include "desktop/appcommand.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/applayout.h"
#include "runtime/childcmd.h"
#include "tavro/progfind.h"

namespace vesk {

platform::ChildOptions tavro_app_child(std::string app, std::vector<std::string> args, platform::Stdio stderr_mode) {
    platform::ChildOptions options;
    options.program = std::move(app);
    options.args = std::move(args);
    options.stdin_mode = platform::Stdio::Inherit;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = stderr_mode;
    options.kill_on_drop = true;
    return options;
}

awaitable<Result<Json>> app_layout_command(Json command, Json args) {
    auto checked = app_layout_arguments(command, args);
    if (!checked) co_return checked.release_error();
    // A few stat calls on local paths, made in place like the other program lookups.
    auto app = find_program(kTavroAppPathEnv, kTavroAppProgramNames);
    if (!app) co_return fail(std::string(kAppNotInstalled));

    std::vector<std::string> args_of_do{"do"};
    for (std::string& arg : checked.value()) args_of_do.push_back(std::move(arg));
    auto running = run_child(tavro_app_child(std::move(*app), std::move(args_of_do), platform::Stdio::Pipe),
                             kAppCommandTimeout);
    ChildRun run = co_await std::move(running);
    switch (run.failure) {
        case ChildRunFailure::None: break;
        case ChildRunFailure::StartFailed: co_return std::move(run.error).with_type("OSError");
        case ChildRunFailure::TimedOut: co_return fail(std::string(kAppNoAnswer));
        // Nothing is kept of an output that failed or passed the cap: not an answer.
        case ChildRunFailure::WaitFailed:
        case ChildRunFailure::OutputTooLarge: co_return fail(std::string(kAppOutputNoAnswer));
    }
    co_return app_answer_from_output(run.output.out, run.output.err);
}

}  // namespace vesk
