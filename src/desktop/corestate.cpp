// The core state: the daemon's calls, the app's listing and the view they fill.
#include "desktop/corestate.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/appcommand.h"
#include "desktop/coreview.h"
#include "runtime/childcmd.h"
#include "state/paths.h"
#include "tavro/progfind.h"

namespace vesk {

namespace {

// The space names `tavro-app ls` gives; none on any failure. Killed when abandoned.
awaitable<AppSpaceNames> list_app_spaces(std::string app) {
    auto running = run_child(tavro_app_child(std::move(app), {"ls"}, platform::Stdio::Null), kAppListTimeout);
    ChildRun run = co_await std::move(running);
    if (!run.finished()) co_return AppSpaceNames{};
    co_return app_space_names(run.output.out);
}

}  // namespace

awaitable<Result<Json>> core_state(CoreClient& client) {
    // The app lookups are a few stat calls on local paths, made in place like the others.
    if (!client.program()) {
        co_return core_unavailable_answer(find_program(kTavroAppPathEnv, kTavroAppProgramNames).has_value());
    }

    CoreView view(home_dir_string());
    auto listing = core_call(client, "terminal.list", Json::object());
    auto terminals = co_await std::move(listing);
    if (!terminals) co_return terminals.release_error();
    view.add_terminals(*terminals);

    std::vector<std::string> machines{""};
    auto asking = core_call(client, "machine.list", Json::object());
    auto listed = co_await std::move(asking);
    if (listed) {
        machines = core_machine_names(*listed);
    } else if (is_core_start_failure(listed.error())) {
        co_return listed.release_error();
    }

    const std::optional<std::string> app = find_program(kTavroAppPathEnv, kTavroAppProgramNames);
    if (app) {
        auto naming = list_app_spaces(*app);
        AppSpaceNames names = co_await std::move(naming);
        view.set_app_space_names(std::move(names));
    }

    for (const std::string& machine : machines) {
        Json params = Json::object();
        params["name"] = "tavro-app";
        if (!machine.empty()) params["on"] = machine;
        auto fetching = core_call(client, "doc.get", std::move(params));
        auto document = co_await std::move(fetching);
        if (document) {
            view.add_document(machine, *document);
        } else if (is_core_start_failure(document.error())) {
            co_return document.release_error();
        } else {
            view.add_error(machine, document.error().text());
        }
    }
    co_return view.answer(app.has_value());
}

awaitable<LongpollOutcome> longpoll_wait_core(std::shared_ptr<CoreClient> client, std::string slot_key,
                                              std::optional<std::chrono::nanoseconds> wait, std::string v) {
    LongpollCompute compute = [client]() -> awaitable<Result<Json>> { return core_state(*client); };
    auto waiting = longpoll_wait(std::string(kLongpollKindCore), std::move(slot_key), wait, std::move(v),
                                 std::move(compute));
    LongpollOutcome outcome = co_await std::move(waiting);
    co_return outcome;
}

}  // namespace vesk
