#include "agents/statusround.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/panestatus.h"
#include "agents/stoplookup.h"
#include "agents/stoptext.h"
#include "base/pytext.h"
#include "base/text.h"
#include "runtime/runtime.h"

namespace vesk {

namespace {

// Readings of the list whose socket time must hold still before a last, unchecked one.
constexpr int kStableListReadings = 3;

struct ListedAgents {
    Json agents;
    SocketTime generation = 0;
};

awaitable<Result<ListedAgents>> agents_with_status(AgentWatcherSource& source) {
    for (int attempt = 0; attempt < kStableListReadings; ++attempt) {
        const SocketTime before = tavro_socket_mtime();
        auto call = source.agent_list();
        auto listed = co_await std::move(call);
        if (!listed) co_return fail(listed.error());
        const SocketTime after = tavro_socket_mtime();
        if (before == after) co_return ListedAgents{listed.release_value(), after};
    }
    const SocketTime unchecked = tavro_socket_mtime();
    auto call = source.agent_list();
    auto listed = co_await std::move(call);
    if (!listed) co_return fail(listed.error());
    co_return ListedAgents{listed.release_value(), unchecked};
}

struct RoundTables {
    PaneSnapshot pane_info;
    std::map<std::string, std::string> sessions;
    std::map<std::string, std::int64_t> seqs;
    std::map<std::string, std::pair<std::string, std::string>> pane_status;  // (terminal, status)
    std::vector<std::string> order;
    std::map<std::string, std::string> labels;
};

RoundTables tables_of(const Json& agents) {
    RoundTables t;
    if (!agents.is_array()) return t;
    std::set<std::string> listed;
    for (const Json& record : agents) {
        if (!record.is_object()) continue;
        const std::string pane = first_truthy_text(record, {"pane_id", "paneID", "pane"});
        if (pane.empty()) continue;
        t.pane_info[pane] = PaneInfo{first_truthy_text(record, {"agent"}),
                                     first_truthy_text(record, {"foreground_cwd", "cwd"}),
                                     first_truthy_text(record, {"terminal_title_stripped", "terminal_title"}),
                                     first_truthy_text(record, {"workspace_id"})};
        if (auto session = record.find("agent_session"); session != record.end() && session->is_object()) {
            const std::string value = first_truthy_text(*session, {"value"});
            if (!value.empty()) t.sessions[pane] = value;
        }
        auto seq = record.find("state_change_seq");
        std::optional<std::int64_t> number = seq == record.end() ? std::nullopt : json_signed64(*seq);
        if (number) {
            t.seqs[pane] = *number;
        } else {
            t.seqs.erase(pane);
        }
        t.pane_status[pane] = {first_truthy_text(record, {"terminal_id"}),
                               first_truthy_text(record, {"agent_status", "agentStatus", "state"})};
        if (listed.insert(pane).second) t.order.push_back(pane);
    }
    for (const std::string& pane : t.order) {
        const std::string& terminal = t.pane_status[pane].first;
        t.labels[pane] = terminal.empty() ? "pane:" + pane : "terminal:" + terminal;
    }
    return t;
}

struct RoundResult {
    std::vector<std::string> blocked;
    std::vector<std::string> done;
    std::vector<std::string> lines;
};

// The synchronous middle of a round, under the round lock; may sleep while a hook runs.
RoundResult compare_round(AgentWatcher& w, const RoundTables& t, SocketTime generation) {
    const Micros now = unix_micros_now();
    const bool hook = claude_hook_installed();
    RoundResult out;
    std::lock_guard guard(w.round_lock);
    auto& r = w.round;
    if (generation != r.socket_mtime) {
        r.socket_mtime = generation;
        r.baseline = false;
        r.prev_status.clear();
        r.gates.clear();
        r.start_us = now;
    }
    const bool baseline = r.baseline;
    const auto previous = r.prev_status;
    const Micros start_us = r.start_us;
    std::map<std::string, StopGateState> gates = std::move(r.gates);
    r.gates.clear();
    std::set<std::string> current_labels;
    for (const auto& [pane, label] : t.labels) current_labels.insert(label);
    for (auto it = gates.begin(); it != gates.end();) {
        it = current_labels.count(it->first) ? std::next(it) : gates.erase(it);
    }
    for (const std::string& pane : t.order) {
        const auto& [terminal, status] = t.pane_status.at(pane);
        if (status != "idle" && status != "done") mark_pane_busy(stop_gate_key(w.stop_dir, pane, terminal), now);
    }
    for (const std::string& pane : t.order) {
        const auto& [terminal, status] = t.pane_status.at(pane);
        const auto prev_it = baseline ? previous.find(pane) : previous.end();
        const bool has_prev = prev_it != previous.end();
        const bool terminal_changed = has_prev && !prev_it->second.first.empty() && !terminal.empty() &&
                                      prev_it->second.first != terminal;
        const bool usable = has_prev && !terminal_changed;
        const std::string prev_status = usable ? prev_it->second.second : std::string();
        const PaneInfo& info = t.pane_info.at(pane);
        if (hook && ascii_iequal(info.agent, "claude")) {
            const std::string& label = t.labels.at(pane);
            if (terminal_changed) gates.erase(label);
            auto [slot, inserted] = gates.try_emplace(label);
            if (inserted) slot->second = new_stop_gate_state(start_us, w.late_final_us, false);
            StopGateInput input;
            if (auto seq = t.seqs.find(pane); seq != t.seqs.end()) input.state_change_seq = seq->second;
            input.pane_id = pane;
            input.agent = info.agent;
            if (auto session = t.sessions.find(pane); session != t.sessions.end()) input.agent_session = session->second;
            input.terminal_id = terminal;
            input.agent_status = status;
            input.now = now;
            input.hook_ok = true;
            input.from_watcher = true;
            const StopGateOutcome outcome = stop_gate_decide(slot->second, w.stop_dir, input);
            if (status == "blocked" && usable && prev_status != "blocked") out.blocked.push_back(pane);
            if (outcome.cancelled) {
                out.lines.push_back("claude stop " + pane + ": held stop cancelled: " +
                                    std::string(cancel_reason_text(*outcome.cancelled)));
            }
            if (outcome.decision) {
                out.lines.push_back(describe_stop_decision(pane, *outcome.decision, outcome.record, w.late_final_us));
            }
            if (outcome.notify) out.done.push_back(pane);
            continue;
        }
        if (!usable) continue;
        if (status == "blocked" && prev_status != "blocked") out.blocked.push_back(pane);
        if ((status == "idle" || status == "done") && prev_status == "working") out.done.push_back(pane);
    }
    r.prev_status = t.pane_status;
    r.baseline = true;
    r.gates = std::move(gates);
    return out;
}

}  // namespace

void AgentWatcher::reset_round() {
    std::lock_guard guard(round_lock);
    round.prev_status.clear();
    round.gates.clear();
    round.start_us = unix_micros_now();
    round.socket_mtime = 0;
    round.baseline = false;
}

std::shared_ptr<AgentWatcher> new_agent_watcher(std::shared_ptr<AgentWatcherSource> source,
                                                std::function<void(std::string_view)> log) {
    auto watcher = std::make_shared<AgentWatcher>();
    watcher->stop_dir = stop_snapshot_dir();
    watcher->source = std::move(source);
    watcher->log = std::move(log);
    watcher->round.start_us = unix_micros_now();
    watcher->late_final_us = late_final_window();
    return watcher;
}

std::string first_truthy_text(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object()) return {};
    for (std::string_view key : keys) {
        auto it = object.find(std::string(key));
        if (it == object.end()) continue;
        std::string text = py_str_or_empty(*it);
        if (!text.empty()) return text;
    }
    return {};
}

awaitable<std::vector<WatchGroup>> agent_status_round(std::shared_ptr<AgentWatcher> watcher) {
    auto prune = spawn_blocking([dir = watcher->stop_dir] { prune_stop_snapshots(dir); });
    (void)co_await std::move(prune);
    if (!watcher->source->available()) co_return std::vector<WatchGroup>{};
    auto listing = agents_with_status(*watcher->source);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::vector<WatchGroup>{};
    auto tables = std::make_shared<RoundTables>(tables_of(listed->agents));
    const SocketTime generation = listed->generation;
    auto comparing = spawn_blocking([watcher, tables, generation] { return compare_round(*watcher, *tables, generation); });
    auto compared = co_await std::move(comparing);
    if (!compared) co_return std::vector<WatchGroup>{};
    for (const std::string& line : compared->lines) watcher->log(line);
    {
        std::lock_guard guard(watcher->panes_lock);
        watcher->panes = std::move(tables->pane_info);
    }
    std::vector<WatchGroup> groups;
    if (!compared->blocked.empty()) groups.push_back({"blocked", std::move(compared->blocked)});
    if (!compared->done.empty()) groups.push_back({"done", std::move(compared->done)});
    co_return groups;
}

}  // namespace vesk
