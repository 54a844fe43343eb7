#include "agents/fanout.h"

#include <atomic>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "gateway/apiargs.h"
#include "push/pushreg.h"
#include "push/pushsend.h"
#include "runtime/runtime.h"
#include "state/notifyprefs.h"

namespace vesk {

namespace {

// Runs one device's sends; the last of a delivery's tasks to end says so.
awaitable<void> send_and_count(PushDevice device, std::vector<PushEvent> events, PushSendSink sink,
                               std::shared_ptr<std::atomic<std::size_t>> remaining, HandoffSender<bool> all_done) {
    auto sending = send_push_task(std::move(device), std::move(events), std::move(sink));
    co_await std::move(sending);
    if (remaining->fetch_sub(1) == 1) all_done.send(true);
}

}  // namespace

std::string cwd_last_segment(std::string_view cwd) {
    while (!cwd.empty() && cwd.back() == '/') cwd.remove_suffix(1);
    const std::size_t slash = cwd.rfind('/');
    return std::string(slash == std::string_view::npos ? cwd : cwd.substr(slash + 1));
}

awaitable<void> deliver_watch_group(std::shared_ptr<const HostContext> context, std::string kind,
                                    std::vector<std::string> panes, PaneSnapshot snapshot,
                                    WorkspaceLabels labels) {
    auto locking = context->lock.lock();
    AsyncLock::Guard held = co_await std::move(locking);
    auto loading = spawn_blocking([context] { return load_push_devices(*context); });
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return;
    Json agent_map = Json::object();
    for (const auto& [pane, info] : snapshot) agent_map[pane] = info.agent;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t t = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());

    std::vector<std::pair<PushDevice, std::vector<PushEvent>>> jobs;
    for (PushDevice& device : *loaded) {
        std::vector<PushEvent> events;
        for (const std::string& pane : panes) {
            if (events.size() == kPushEventsPerDevice) break;
            auto agent = agent_map.find(pane);
            const std::string agent_kind = agent_kind_key(agent == agent_map.end() ? Json(nullptr) : *agent);
            if (!notify_allows(*device.notify, kind, agent_kind)) continue;
            auto info_it = snapshot.find(pane);
            const PaneInfo info = info_it == snapshot.end() ? PaneInfo{} : info_it->second;
            auto label = labels.find(info.workspace_id);
            PushEvent event;
            event.h = device.host.empty() ? context->host_label : device.host;
            event.p = label != labels.end() ? label->second : cwd_last_segment(info.cwd);
            event.a = info.agent;
            event.k = kind;
            event.m = info.title;
            event.pane = pane;
            event.t = t;
            events.push_back(std::move(event));
        }
        if (!events.empty()) jobs.emplace_back(std::move(device), std::move(events));
    }
    if (jobs.empty()) co_return;

    // Every job is started before any is waited for; the wait ends when the last one ends
    // (or, should a task be torn down unfinished, when the last sender goes).
    Handoff<bool> all_done(co_await asio::this_coro::executor);
    auto remaining = std::make_shared<std::atomic<std::size_t>>(jobs.size());
    std::vector<TaskGuard> tasks;
    {
        HandoffSender<bool> sender = all_done.sender();
        const PushSendSink sink{context->state_store, context->log};
        for (auto& [device, events] : jobs) {
            tasks.push_back(spawn(send_and_count(std::move(device), std::move(events), sink, remaining, sender)));
        }
    }
    auto waiting = all_done.wait();
    (void)co_await std::move(waiting);
}

}  // namespace vesk
