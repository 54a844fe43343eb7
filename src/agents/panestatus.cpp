#include "agents/panestatus.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/stopgate.h"
#include "agents/stoplookup.h"
#include "base/text.h"
#include "platform/env.h"
#include "state/paths.h"

namespace vesk {

namespace {

constexpr std::uint64_t kTableMaxAgeMs = 86'400'000;

struct PaneStatusEntry {
    std::optional<std::int64_t> state_change_seq;
    SocketTime generation = 0;
    std::uint64_t seen_at = 0;  // ms
    std::vector<std::string> terminals;
    // Shared by the two tables and by the copies lookups hand out.
    std::shared_ptr<const Json> pane;
};

struct ApiGateEntry {
    StopGateState state;
    SocketTime generation = 0;
    std::uint64_t used_at = 0;  // ms
};

template <class Entry>
struct Table {
    std::mutex lock;
    std::map<std::string, Entry> entries;
};

Table<PaneStatusEntry>& by_pane() {
    static Table<PaneStatusEntry> table;
    return table;
}
Table<PaneStatusEntry>& by_terminal() {
    static Table<PaneStatusEntry> table;
    return table;
}
Table<ApiGateEntry>& api_gates() {
    static Table<ApiGateEntry> table;
    return table;
}

template <class Entry, class TimeOf>
void clean(Table<Entry>& table, std::uint64_t now_ms, TimeOf time_of) {
    std::lock_guard guard(table.lock);
    auto& entries = table.entries;
    for (auto it = entries.begin(); it != entries.end();) {
        const std::uint64_t at = std::min(time_of(it->second), now_ms);
        it = (now_ms - at > kTableMaxAgeMs) ? entries.erase(it) : std::next(it);
    }
    if (entries.size() <= kGateTableEntries) return;
    std::vector<std::pair<std::uint64_t, std::string>> order;
    order.reserve(entries.size());
    for (const auto& [key, entry] : entries) order.emplace_back(time_of(entry), key);
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i + kGateTableEntries < order.size(); ++i) entries.erase(order[i].second);
}

std::optional<PaneStatusEntry> lookup(Table<PaneStatusEntry>& table, const std::string& key) {
    std::lock_guard guard(table.lock);
    auto it = table.entries.find(key);
    if (it == table.entries.end()) return std::nullopt;
    return it->second;
}

void merge_pane_status(Table<PaneStatusEntry>& table, const std::string& key,
                       const std::optional<std::int64_t>& seq, const std::string& terminal,
                       SocketTime generation, std::uint64_t now_ms, std::shared_ptr<const Json> pane) {
    std::lock_guard guard(table.lock);
    PaneStatusEntry& entry = table.entries[key];
    if (entry.generation < generation) entry.terminals.clear();
    entry.generation = generation;
    entry.state_change_seq = seq;
    if (entry.terminals.empty() || entry.terminals.back() != terminal) {
        entry.terminals.push_back(terminal);
        if (entry.terminals.size() > kPaneTerminalHistory) entry.terminals.erase(entry.terminals.begin());
    }
    entry.pane = std::move(pane);
    entry.seen_at = now_ms;
}

std::string text_of(const Json& object, const char* key) {
    auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> counter_of(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? std::nullopt : json_signed64(*it);
}

struct PaneFacts {
    std::string pane_id;
    std::string agent;
    std::string terminal_id;
    std::string status;
    std::string session;
    std::optional<std::int64_t> seq;
    std::optional<std::int64_t> revision;
};

PaneFacts facts_of(const Json& pane) {
    PaneFacts facts{text_of(pane, "pane_id"), text_of(pane, "agent"),        text_of(pane, "terminal_id"),
                    text_of(pane, "agent_status"), {}, counter_of(pane, "state_change_seq"),
                    counter_of(pane, "revision")};
    if (auto session = pane.find("agent_session"); session != pane.end() && session->is_object()) {
        facts.session = text_of(*session, "value");
    }
    return facts;
}

bool seq_smaller(const std::optional<std::int64_t>& pane, const std::optional<std::int64_t>& known) {
    return pane && known && *pane < *known;
}

// The remembered object to answer instead of tavro's, when tavro's view is older.
const Json* stale_replacement(const PaneFacts& facts, SocketTime generation,
                              const std::optional<PaneStatusEntry>& a, const std::optional<PaneStatusEntry>& b) {
    bool a_stale = false;
    if (a) {
        if (a->generation > generation) {
            a_stale = true;
        } else if (a->generation == generation) {
            const auto& t = a->terminals;
            const bool earlier_terminal =
                !t.empty() && std::find(t.begin(), t.end() - 1, facts.terminal_id) != t.end() - 1;
            a_stale = earlier_terminal || seq_smaller(facts.seq, a->state_change_seq);
        }
    }
    bool b_stale = false;
    if (b) {
        b_stale = b->generation > generation ||
                  (b->generation == generation && seq_smaller(facts.seq, b->state_change_seq));
    }
    if (!a_stale && !b_stale) return nullptr;
    const bool take_b = b_stale && (!a || (!a->terminals.empty() && a->terminals.back() == facts.terminal_id));
    return take_b ? b->pane.get() : a->pane.get();
}

void put_member(Json& object, const char* key, Json value) { object[key] = std::move(value); }

void annotate_one(const Path& folder, const std::string& folder_text, InflightView& inflight, Json& pane,
                  SocketTime generation, Micros now, Micros window, std::uint64_t now_ms, bool hook_ok) {
    std::lock_guard gates(api_gates().lock);
    const PaneFacts facts = facts_of(pane);
    const std::string pane_key = folder_text + '\0' + "pane:" + pane_snapshot_name(facts.pane_id);
    const std::string terminal_key = folder_text + '\0' + "terminal:" + facts.terminal_id;
    const auto a = lookup(by_pane(), pane_key);
    const auto b = facts.terminal_id.empty() ? std::nullopt : lookup(by_terminal(), terminal_key);
    if (const Json* earlier = stale_replacement(facts, generation, a, b)) {
        pane = *earlier;
        return;
    }

    const std::string key = stop_gate_key(folder, facts.pane_id, facts.terminal_id);
    auto [slot, inserted] = api_gates().entries.try_emplace(key);
    ApiGateEntry& entry = slot->second;
    if (inserted || entry.generation != generation) {
        entry.state = new_stop_gate_state(now, window, true);
        entry.generation = generation;
    }
    entry.used_at = now_ms;
    StopGateInput input;
    input.state_change_seq = facts.seq;
    input.revision = facts.revision;
    input.pane_id = facts.pane_id;
    input.agent = facts.agent;
    input.agent_session = facts.session;
    input.terminal_id = facts.terminal_id;
    input.agent_status = facts.status;
    input.now = now;
    input.hook_ok = hook_ok && ascii_iequal(facts.agent, "claude");
    input.from_watcher = false;
    input.inflight = &inflight;
    StopGateOutcome outcome = stop_gate_decide(entry.state, folder, input);
    const bool idle = facts.status == "idle" || facts.status == "done";
    if (outcome.is_claude && idle && !outcome.late) {
        if (auto released = late_release_check(entry.state, folder, input)) {
            outcome.record = std::move(released);
            outcome.late = true;
        }
    }
    const bool shown = outcome.is_claude && idle && (!outcome.first_call || outcome.late) && outcome.record;

    if (outcome.is_claude) put_member(pane, "background_native", true);
    if (generation != 0) put_member(pane, "tavro_generation", u128_decimal(generation));
    if (shown) {
        const StopRecord& r = *outcome.record;
        put_member(pane, "background_stop", outcome.late ? r.stop_id + "-late" : r.stop_id);
        if (outcome.late || r.error) {
            put_member(pane, "background_tasks", 0);
        } else if (r.background_tasks) {
            put_member(pane, "background_tasks", stop_in_flight_count(r));
        }
    }

    auto answered = std::make_shared<const Json>(pane);
    merge_pane_status(by_pane(), pane_key, facts.seq, facts.terminal_id, generation, now_ms, answered);
    if (!facts.terminal_id.empty()) {
        merge_pane_status(by_terminal(), terminal_key, facts.seq, facts.terminal_id, generation, now_ms, answered);
    }
}

}  // namespace

void annotate_panes_agent_status(const Path& folder, Json& agents, SocketTime generation, Micros now,
                                 Micros window) {
    const std::int64_t millis = unix_millis_now();
    const auto now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(millis, 0));
    const bool hook_ok = claude_hook_installed();
    clean(by_pane(), now_ms, [](const PaneStatusEntry& e) { return e.seen_at; });
    clean(by_terminal(), now_ms, [](const PaneStatusEntry& e) { return e.seen_at; });
    clean(api_gates(), now_ms, [](const ApiGateEntry& e) { return e.used_at; });
    if (!agents.is_array()) return;
    const std::string folder_text = path_utf8(folder);
    InflightView inflight(folder, millis);
    for (Json& pane : agents) {
        if (pane.is_object()) {
            annotate_one(folder, folder_text, inflight, pane, generation, now, window, now_ms, hook_ok);
        }
    }
}

void annotate_agents_now(Json& agents, SocketTime generation) {
    const Micros late = late_final_window();
    const Micros window = late == 0 ? 0 : late + kApiGateWindowExtra;
    annotate_panes_agent_status(stop_snapshot_dir(), agents, generation, unix_micros_now(), window);
}

bool claude_hook_installed() {
    if (auto given = platform::get_env(kClaudeHookInstalledEnv)) {
        const std::string value = ascii_lower(*given);
        if (value == "1" || value == "true" || value == "yes") return true;
        if (value == "0" || value == "false" || value == "no") return false;
    }
    Path folder;
    if (auto dir = platform::get_env(kClaudeConfigDirEnv); dir && !dir->empty()) {
        folder = utf8_path(*dir);
    } else {
        folder = utf8_path(home_dir_text()) / ".claude";
    }
    // Links followed, opened without waiting, a regular file only, read with a cap.
    auto text = platform::read_user_file(folder / "settings.json", kClaudeSettingsMaxBytes);
    if (!text) return false;
    auto value = parse_json(*text);
    return value && find_stop_hook_command(*value);
}

bool find_stop_hook_command(const Json& value) {
    // The reader bounds nesting, but the walk keeps its own stack all the same.
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* current = pending.back();
        pending.pop_back();
        if (current->is_object()) {
            if (auto command = current->find("command"); command != current->end() && command->is_string()) {
                const auto& text = command->get_ref<const std::string&>();
                if (text.find("stop-snapshot") != std::string::npos && text.find("--agent") != std::string::npos &&
                    text.find("claude") != std::string::npos) {
                    return true;
                }
            }
            for (auto it = current->begin(); it != current->end(); ++it) pending.push_back(&*it);
        } else if (current->is_array()) {
            for (const Json& element : *current) pending.push_back(&element);
        }
    }
    return false;
}

}  // namespace vesk
