#include "relay/runloop.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "agents/watcher.h"
#include "async/taskguard.h"
#include "base/console.h"
#include "files/upload.h"
#include "net/crypto.h"
#include "push/relaystatus.h"
#include "relay/bridge.h"
#include "relay/state.h"
#include "relay/wsurl.h"
#include "runtime/runtime.h"
#include "state/cmdsettings.h"
#include "state/devices.h"
#include "tavro/locator.h"

namespace vesk {

namespace {

// A device of this pass that can be served: its id ("None" without one), root key and pair id.
struct ServableDevice {
    std::string id;
    std::string root_key;
    std::string pair_id;
};

struct PassRead {
    std::vector<ServableDevice> servable;             // state-file order, one per id
    std::vector<std::pair<std::string, std::string>> unusable;  // (id, why)
    std::string relay_url;
    std::string relay_token;
};

// Reads the relay devices and the settings in one hold of the store's mutex. A device id that
// comes twice keeps its first place and the later device (as a Python dict keeps them).
Result<PassRead> read_pass(SharedStateStore& shared) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    std::vector<RelayDeviceEntry> entries = TRY(relay_device_entries(shared.store));
    PassRead read;
    read.relay_url = get_setting_text(shared.store, "relay_url");
    read.relay_token = get_setting_text(shared.store, "relay_token");
    std::vector<std::string> order;
    std::map<std::string, Result<std::string>> root_of;
    for (RelayDeviceEntry& entry : entries) {
        const std::string id = entry.id.value_or("None");
        Result<std::string> root = entry.root_secret ? channel_root_key(*entry.root_secret)
                                                     : Result<std::string>(entry.root_secret.release_error());
        if (!root_of.contains(id)) order.push_back(id);
        root_of.insert_or_assign(id, std::move(root));
    }
    for (const std::string& id : order) {
        const Result<std::string>& root = root_of.at(id);
        if (root) {
            read.servable.push_back(ServableDevice{id, *root, pair_id(*root)});
        } else {
            read.unusable.emplace_back(id, root.error().text());
        }
    }
    return read;
}

struct RunningBridge {
    std::string id;
    std::shared_ptr<RelayBridgeContext> ctx;
    TaskGuard supervisor;
    std::unique_ptr<Handoff<bool>> ended;  // woken once the supervisor's frame is gone
};

// The supervisor's task; `ended` goes with its frame.
awaitable<void> supervise(std::shared_ptr<RelayBridgeContext> ctx, PlaintextHandler dispatch,
                          HandoffSender<bool> ended) {
    (void)ended;
    auto op = relay_bridge_supervisor(std::move(ctx), std::move(dispatch));
    co_await std::move(op);
}

// The watcher's task: what it ended with is kept for the restart line.
struct WatcherRun {
    TaskGuard task;
    std::shared_ptr<std::string> outcome = std::make_shared<std::string>();
};

awaitable<void> watch(std::function<awaitable<void>(std::shared_ptr<const HostContext>)> body,
                      std::shared_ptr<const HostContext> host, std::shared_ptr<std::string> outcome) {
    std::exception_ptr failure;
    try {
        auto op = body(std::move(host));
        co_await std::move(op);
        *outcome = "None";
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    *outcome = detail::describe_exception(failure);
}

class RunLoop {
public:
    RunLoop(std::string relay_url, std::string relay_token, RelayRunOptions options)
        : url_(std::move(relay_url)), token_(std::move(relay_token)), options_(std::move(options)) {}

    awaitable<Result<void>> run() {
        ex_ = co_await asio::this_coro::executor;
        recorder_ = new_relay_status_recorder(url_);
        host_ = new_host_context(options_.store, true, options_.bridge_log);
        start_watcher();
        bool first_pass = true;
        for (;;) {
            auto pass = one_pass(first_pass);
            co_await std::move(pass);
            first_pass = false;
            auto pause = sleep_for(*options_.clock, kRelayPassInterval);
            co_await std::move(pause);
        }
    }

private:
    awaitable<void> one_pass(bool first_pass) {
        auto reading = spawn_blocking([store = options_.store] { return read_pass(*store); });
        auto read_outcome = co_await std::move(reading);
        Result<PassRead> read = read_outcome ? read_outcome.release_value() : Result<PassRead>(read_outcome.release_error());
        if (!read) {
            options_.err("relay: could not reload the device list (" + read.error().text() + ")");
            co_return;
        }
        report_unusable(read->unusable);

        std::map<std::string, const ServableDevice*> servable;
        for (const auto& device : read->servable) servable[device.id] = &device;
        std::set<std::string> unusable;
        for (const auto& [id, why] : read->unusable) unusable.insert(id);

        const bool changed = !read->relay_url.empty() && !read->relay_token.empty() &&
                             (read->relay_url != url_ || read->relay_token != token_);
        std::set<std::string> snapshot;
        std::vector<std::string> running_ids;
        for (const auto& bridge : bridges_) running_ids.push_back(bridge.id);
        snapshot.insert(running_ids.begin(), running_ids.end());

        for (const std::string& id : running_ids) {
            auto found = servable.find(id);
            if (found == servable.end()) {
                auto stopping = stop_bridge(id);
                co_await std::move(stopping);
                if (!unusable.contains(id)) options_.out("relay: device " + id + " was revoked; stopped serving it");
            } else if (changed) {
                auto stopping = stop_bridge(id);
                co_await std::move(stopping);
            } else if (find_bridge(id)->ctx->pair_id != found->second->pair_id) {
                auto stopping = stop_bridge(id);
                co_await std::move(stopping);
                options_.out("relay: device " + id + " has a new pairing secret; restarting its bridge");
            }
        }
        if (changed) {
            url_ = read->relay_url;
            token_ = read->relay_token;
            recorder_ = new_relay_status_recorder(url_);
            options_.out("relay: the relay settings changed; dialling " + relay_url_for_log(url_) + " for " +
                         std::to_string(read->servable.size()) + " device(s)");
        }
        for (const auto& device : read->servable) {
            if (find_bridge(device.id)) continue;
            start_bridge(device);
            if (!first_pass && !snapshot.contains(device.id)) {
                options_.out("relay: newly paired device " + device.id + " is now being served");
            }
        }
        check_watcher();
    }

    // "relay: device {} cannot be served ({})" once per (id, why) while it stays.
    void report_unusable(const std::vector<std::pair<std::string, std::string>>& unusable) {
        std::set<std::pair<std::string, std::string>> now(unusable.begin(), unusable.end());
        for (const auto& [id, why] : unusable) {
            if (!reported_unusable_.contains({id, why})) {
                options_.err("relay: device " + id + " cannot be served (" + why + ")");
            }
        }
        reported_unusable_ = std::move(now);
    }

    RunningBridge* find_bridge(const std::string& id) {
        for (auto& bridge : bridges_) {
            if (bridge.id == id) return &bridge;
        }
        return nullptr;
    }

    void start_bridge(const ServableDevice& device) {
        auto ctx = std::make_shared<RelayBridgeContext>();
        ctx->device_id = device.id;
        ctx->relay_url = url_;
        ctx->relay_token = token_;
        ctx->root_key = device.root_key;
        ctx->pair_id = device.pair_id;
        ctx->status_recorder = recorder_;
        ctx->state_store = options_.store;
        ctx->clock = options_.clock == &real_clock() ? RelayClock::process() : RelayClock::starting_now(*options_.clock);
        ctx->log_sink = options_.bridge_log;
        Result<Json> prefs = [&] {
            std::lock_guard<std::mutex> lock(options_.store->mutex);
            set_shared_text(*ctx->state.uploads, options_.store->store.path());
            return device_notify_prefs(options_.store->store, device.id);
        }();
        if (!prefs) {
            ctx->log("relay: notification preferences unreadable (" + prefs.error().text() + ")");
            ctx->state.notify_prefs = std::make_shared<Json>(Json::object());
        } else {
            ctx->state.notify_prefs = std::make_shared<Json>(prefs.release_value());
        }
        ctx->tavro = new_tavro_locator();
        RunningBridge bridge;
        bridge.id = device.id;
        bridge.ctx = ctx;
        bridge.ended = std::make_unique<Handoff<bool>>(ex_);
        bridge.supervisor = spawn_on(ex_, supervise(ctx, options_.dispatch, bridge.ended->sender()));
        bridges_.push_back(std::move(bridge));
    }

    awaitable<void> stop_bridge(const std::string& id) {
        auto it = std::find_if(bridges_.begin(), bridges_.end(), [&](const RunningBridge& b) { return b.id == id; });
        if (it == bridges_.end()) co_return;
        RunningBridge bridge = std::move(*it);
        bridges_.erase(it);
        bridge.ctx->stop.store(true);
        bridge.supervisor.abort();
        auto waiting = bridge.ended->wait();
        (void)co_await std::move(waiting);
    }

    void start_watcher() {
        watcher_ = WatcherRun{};
        watcher_.task = spawn_on(ex_, watch(options_.agent_watcher, host_, watcher_.outcome));
    }

    void check_watcher() {
        if (!watcher_.task.finished()) return;
        const std::string outcome = *watcher_.outcome;
        start_watcher();
        options_.err("relay: agent watcher stopped (" + (outcome.empty() ? std::string("None") : outcome) +
                     "); restarting it");
    }

    std::string url_;
    std::string token_;
    RelayRunOptions options_;
    Executor ex_;
    std::shared_ptr<RelayStatusRecorder> recorder_;
    std::shared_ptr<const HostContext> host_;
    WatcherRun watcher_;
    std::vector<RunningBridge> bridges_;
    std::set<std::pair<std::string, std::string>> reported_unusable_;
};

}  // namespace

RelayRunOptions default_relay_run_options(std::shared_ptr<SharedStateStore> store) {
    RelayRunOptions options;
    options.store = std::move(store);
    options.out = [](std::string_view line) { std_console().out(std::string(line) + "\n"); };
    options.err = [](std::string_view line) { std_console().err(std::string(line) + "\n"); };
    options.bridge_log = stdout_host_log();
    options.agent_watcher = agent_watch_loop;
    return options;
}

awaitable<Result<void>> relay_run_loop(std::string relay_url, std::string relay_token, RelayRunOptions options) {
    RunLoop loop(std::move(relay_url), std::move(relay_token), std::move(options));
    auto running = loop.run();
    Result<void> ended = co_await std::move(running);
    co_return ended;
}

}  // namespace vesk
