#include "workspace/snapshot.h"

#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "tavro/phoneid.h"
#include "transcripts/procsession.h"
#include "transcripts/sessionfile.h"
#include "workspace/layouttree.h"
#include "workspace/phoneview.h"

namespace vesk {

awaitable<TavroResult<Json>> tavro_api_snapshot(TavroLocator locator) {
    auto run = run_tavro(kTavroCallTimeout, std::move(locator), {"api", "snapshot"});
    auto reply = co_await std::move(run);
    if (!reply) co_return reply.release_error();
    const Json result = reply_result_object(*reply);
    const Json& snapshot = py_get(result, "snapshot");
    if (!snapshot.is_object()) co_return TavroCallError(kNoSnapshotText);
    co_return snapshot;
}

awaitable<Json> tui_state_snapshot(TavroLocator locator) {
    if (!tavro_available(locator)) co_return phone_view_unavailable();
    auto taken = tavro_api_snapshot(locator);
    auto snapshot = co_await std::move(taken);
    if (!snapshot) co_return phone_view_failed(snapshot.error().message());

    // Panes whose agent's processes hold a log that tavro does not link.
    std::unordered_set<std::string> process_sessions;
    if (const auto path = tavro_binary_path(locator)) {
        for (const Json* pane : object_list_at(*snapshot, "panes")) {
            const Json& id = py_get(*pane, "pane_id");
            if (!id.is_string() || !is_phone_id(id.get_ref<const std::string&>())) continue;
            const std::string agent = py_str_or_empty(py_get(*pane, "agent"));
            if (agent != "codex" && agent != "claude") continue;
            if (pane_has_session_file(*pane)) continue;
            auto search = agent_process_session(*path, id.get<std::string>());
            const auto found = co_await std::move(search);
            if (found) process_sessions.insert(id.get<std::string>());
        }
    }
    co_return phone_view_from_snapshot(*snapshot, [&](const Json& pane) {
        const Json& id = py_get(pane, "pane_id");
        return pane_has_session_file(pane) || (id.is_string() && process_sessions.count(id.get<std::string>()) > 0);
    });
}

awaitable<LongpollOutcome> longpoll_wait_tui(TavroLocator locator, std::string slot_key,
                                             std::optional<std::chrono::nanoseconds> wait, std::string v) {
    // The tui state never fails.
    LongpollCompute compute = [locator]() -> awaitable<Result<Json>> {
        auto view_op = tui_state_snapshot(locator);
        Json view = co_await std::move(view_op);
        co_return view;
    };
    auto waiting = longpoll_wait(std::string(kLongpollKindTui), std::move(slot_key), wait, std::move(v),
                                 std::move(compute));
    LongpollOutcome outcome = co_await std::move(waiting);
    co_return outcome;
}

}  // namespace vesk
