#include "agents/watcher.h"

#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/fanout.h"
#include "agents/statusround.h"
#include "agents/watchsource.h"
#include "async/changes.h"
#include "async/clock.h"
#include "async/taskguard.h"
#include "platform/env.h"
#include "push/pushreg.h"
#include "runtime/runtime.h"
#include "tavro/events.h"
#include "tavro/locator.h"
#include "tavro/run.h"

namespace vesk {

namespace {

using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// While no device has a push registration, the device list is read this often.
constexpr auto kIdlePollInterval = std::chrono::seconds(5);
// Rounds follow tavro's events; these intervals are the safety net.
constexpr auto kSubscribedInterval = std::chrono::seconds(30);
constexpr auto kUnsubscribedInterval = std::chrono::seconds(5);
constexpr auto kSnapshotFetchTimeout = std::chrono::seconds(8);

Path events_socket_path() {
    if (auto given = platform::get_env(kTavroSocketEnv); given && !given->empty()) return utf8_path(*given);
    return tavro_socket_path();
}

awaitable<bool> have_push_devices(std::shared_ptr<const HostContext> host) {
    auto loading = spawn_blocking([host] { return load_push_devices(*host).size(); });
    auto loaded = co_await std::move(loading);
    co_return loaded && *loaded > 0;
}

// The event task and what wakes the watcher, held together: dropping it aborts the task.
struct EventsLink {
    std::shared_ptr<TavroEventsState> state;
    std::shared_ptr<WakeChannel> wake;
    TaskGuard task;
    ~EventsLink() { set_agent_watcher_waker(nullptr); }
};

std::unique_ptr<EventsLink> open_events_link(const Executor& ex, TavroLocator locator,
                                             std::shared_ptr<const HostContext> host) {
    auto link = std::make_unique<EventsLink>();
    // One pending permit: wakes while a round runs fold into one more round.
    link->wake = std::make_shared<WakeChannel>(ex, 1);
    auto state = std::make_shared<TavroEventsState>();
    state->socket_path = events_socket_path();
    state->fetch_snapshot = [locator]() -> awaitable<Result<Json>> {
        auto call = run_tavro(kSnapshotFetchTimeout, locator, {"api", "snapshot"});
        auto reply = co_await std::move(call);
        if (!reply) co_return fail(tavro_call_error_to_error(reply.error()));
        co_return reply.release_value();
    };
    std::weak_ptr<WakeChannel> weak = link->wake;
    auto wake = [weak] {
        if (auto channel = weak.lock()) (void)channel->try_send(asio::error_code{}, 0);
    };
    state->wake_watcher = wake;
    state->log_line = [host](const std::string& line) { host->log(line); };
    set_agent_watcher_waker(wake);
    link->state = state;
    link->task = spawn(agent_events_task(state));
    return link;
}

awaitable<void> deliver_groups(const std::shared_ptr<AgentWatcher>& watcher, std::shared_ptr<const HostContext> host,
                               std::vector<WatchGroup> groups) {
    auto labelling = watcher->source->workspace_labels();
    WorkspaceLabels labels = co_await std::move(labelling);
    PaneSnapshot snapshot;
    {
        std::lock_guard guard(watcher->panes_lock);
        snapshot = watcher->panes;
    }
    for (WatchGroup& group : groups) {
        auto delivering = deliver_watch_group(host, std::move(group.kind), std::move(group.panes), snapshot, labels);
        co_await std::move(delivering);
    }
}

}  // namespace

awaitable<void> agent_watch_loop(std::shared_ptr<const HostContext> host) {
    auto locating = spawn_blocking([] { return new_tavro_locator(); });
    auto located = co_await std::move(locating);
    TavroLocator locator = located ? *located : TavroLocator();
    auto watcher = new_agent_watcher(tavro_watch_source(locator), [host](std::string_view line) { host->log(line); });
    const Executor ex = co_await asio::this_coro::executor;
    const Clock& clock = real_clock();
    for (;;) {
        auto pruning = spawn_blocking([dir = watcher->stop_dir] { prune_stop_snapshots(dir); });
        (void)co_await std::move(pruning);
        auto checking = have_push_devices(host);
        if (!(co_await std::move(checking))) {
            watcher->reset_round();
            auto sleeping = sleep_for(clock, kIdlePollInterval);
            co_await std::move(sleeping);
            continue;
        }
        auto link = open_events_link(ex, locator, host);
        auto baseline = agent_status_round(watcher);
        (void)co_await std::move(baseline);
        for (;;) {
            const auto interval = link->state->events_available.load() ? kSubscribedInterval : kUnsubscribedInterval;
            auto waiting = with_timeout(clock, interval, link->wake->async_receive(use_awaitable));
            (void)co_await std::move(waiting);
            auto still = have_push_devices(host);
            if (!(co_await std::move(still))) break;
            auto round = agent_status_round(watcher);
            std::vector<WatchGroup> groups = co_await std::move(round);
            if (groups.empty()) continue;
            auto delivering = deliver_groups(watcher, host, std::move(groups));
            co_await std::move(delivering);
        }
    }
}

}  // namespace vesk
