#include "agents/stopgate.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"

namespace vesk {

namespace {

using Kind = StopDecision::Kind;

Micros time_since(Micros now, Micros then) { return now > then ? now - then : 0; }

// A table from text to time, trimmed to a day and kGateTableEntries after each insertion.
class TimeTable {
public:
    // Inserts or updates `key`; `keep_later` keeps the later of the old and new times.
    void put(const std::string& key, Micros time, bool keep_later, bool trim_on_update) {
        std::lock_guard guard(lock_);
        auto [it, inserted] = times_.try_emplace(key, time);
        if (!inserted) it->second = keep_later ? std::max(it->second, time) : time;
        if (!inserted && !trim_on_update) return;
        for (auto e = times_.begin(); e != times_.end();) {
            e = (time > e->second && time - e->second > kGateTableMaxAge) ? times_.erase(e) : std::next(e);
        }
        if (times_.size() <= kGateTableEntries) return;
        std::vector<std::pair<Micros, std::string>> order;
        order.reserve(times_.size());
        for (const auto& [name, at] : times_) order.emplace_back(at, name);
        std::sort(order.begin(), order.end());
        for (std::size_t i = 0; i + kGateTableEntries < order.size(); ++i) times_.erase(order[i].second);
    }
    std::optional<Micros> get(const std::string& key) const {
        std::lock_guard guard(lock_);
        auto it = times_.find(key);
        if (it == times_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex lock_;
    std::map<std::string, Micros> times_;
};

TimeTable& busy_times() {
    static TimeTable table;
    return table;
}
TimeTable& released_stops() {
    static TimeTable table;
    return table;
}

bool same_seq(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
    return a == b;
}

bool is_seen(const StopGateState& state, const std::optional<std::string>& id) {
    return id && std::find(state.seen_stop_ids.begin(), state.seen_stop_ids.end(), *id) !=
                     state.seen_stop_ids.end();
}

void remember(StopGateState& state, const std::optional<std::string>& id) {
    if (!id || id->empty() || is_seen(state, id)) return;
    if (state.seen_stop_ids.size() >= kSeenStopIds) state.seen_stop_ids.pop_front();
    state.seen_stop_ids.push_back(*id);
}

void wait_for_running_hooks(const Path& folder) {
    const auto start = std::chrono::steady_clock::now();
    while (hook_in_flight(folder, std::nullopt) &&
           std::chrono::steady_clock::now() - start < kHookWaitLimit) {
        std::this_thread::sleep_for(kHookWaitStep);
    }
}

StopPane pane_of(const StopGateInput& input) {
    return StopPane{input.pane_id,     input.agent,           input.agent_session,
                    input.terminal_id, input.state_change_seq, input.revision};
}

struct Hold {
    std::optional<std::string> stop_id;
    std::optional<std::string> session;
};

// One call's working set: the state, the input and what the call has decided so far.
class GateCall {
public:
    GateCall(StopGateState& state, const Path& folder, const StopGateInput& input)
        : s_(state), folder_(folder), in_(input), key_(stop_gate_key(folder, input.pane_id, input.terminal_id)) {
        out_.is_claude = input.hook_ok && ascii_iequal(input.agent, "claude");
    }

    StopGateOutcome run() {
        first_ = !s_.seen;
        old_was_idle_ = s_.was_idle;
        s_.seen = true;
        s_.last_call_at = in_.now;
        if (s_.held_since != 0 && s_.window != 0) {
            hold_ = Hold{s_.current_stop_id,
                         s_.stop ? std::optional<std::string>(s_.stop->session_id) : std::nullopt};
        }
        looked_at_ = s_.prev_status == "done" && in_.agent_status == "idle" &&
                     same_seq(s_.last_seq, in_.state_change_seq);
        out_.first_call = first_;
        const bool idle = in_.agent_status == "idle" || in_.agent_status == "done";
        if (idle) {
            idle_call();
        } else {
            busy_call();
        }
        return std::move(out_);
    }

private:
    bool working() const { return in_.agent_status == "working"; }

    bool hook_running(const std::optional<std::string>& pane_id) const {
        return in_.inflight ? in_.inflight->in_flight(pane_id) : hook_in_flight(folder_, pane_id);
    }

    void busy_call() {
        const auto& seq = in_.state_change_seq;
        if (first_ || old_was_idle_) {
            if (first_) {
                s_.baseline_time = (working() && seq) ? 0 : s_.created_at;
            } else {
                s_.baseline_time = seq ? s_.last_seen_at : in_.now;
            }
            s_.baseline_seq = working() ? seq : std::nullopt;
            s_.baseline_rev = working() ? in_.revision : std::nullopt;
        } else if (working()) {
            if (!s_.baseline_seq) {
                s_.baseline_seq = seq;
                s_.baseline_rev = in_.revision;
            } else if (seq && *seq >= *s_.baseline_seq) {
                s_.baseline_seq = seq;
                if (in_.revision) s_.baseline_rev = in_.revision;
            }
        }
        s_.was_idle = s_.stop_taken = s_.waiting_for_hook = s_.released = s_.flipped = false;
        s_.accepted_at = s_.wait_time = s_.held_since = 0;
        s_.current_stop_id.reset();
        s_.stop.reset();
        s_.wait_stop_id.reset();
        s_.wait_seq.reset();
        s_.last_busy_at = in_.now;
        mark_pane_busy(key_, in_.now);
        s_.prev_status = in_.agent_status;
        s_.last_seq = in_.state_change_seq;
        s_.last_rev = in_.revision;
        s_.last_seen_at = in_.now;
        if (hold_) {
            remember(s_, hold_->stop_id);
            out_.cancelled = session_changed() ? CancelReason::SessionChanged : CancelReason::NewTurn;
        }
    }

    bool session_changed() const {
        return !in_.agent_session.empty() && hold_->session && !hold_->session->empty() &&
               *hold_->session != in_.agent_session;
    }

    void clear_period() {
        s_.stop_taken = s_.adopted = s_.waiting_for_hook = s_.released = s_.flipped = false;
        s_.accepted_at = 0;
        s_.held_since = 0;
        s_.current_stop_id.reset();
        s_.stop.reset();
        s_.wait_stop_id.reset();
    }

    bool stop_matches(const StopRecord& record) const {
        return stop_record_matches(record, in_.agent, in_.agent_session, in_.terminal_id);
    }

    std::optional<StopRecord> find(const SnapshotMarker& marker) const {
        return find_new_snapshot(SnapshotBaseline{s_.baseline_seq, s_.baseline_rev, s_.baseline_time},
                                 folder_, pane_of(in_), marker);
    }

    void idle_call() {
        // Step 1: bookkeeping.
        const auto busy = pane_busy_time(key_);
        last_busy_ = (busy && *busy <= in_.now) ? *busy : 0;
        if (s_.held_since != 0 && s_.held_since < last_busy_) s_.held_since = last_busy_;
        same_period_ = old_was_idle_ && same_seq(s_.last_seq, in_.state_change_seq);
        SnapshotMarker marker;
        if (!same_period_) {
            s_.prev_idle_seq = s_.idle_seq;
            clear_period();
            marker = SnapshotMarker{s_.idle_seq, s_.last_idle_at};
        } else {
            if (in_.agent_status != s_.prev_status) {
                s_.flipped = true;
                if (s_.held_since != 0) {
                    s_.held_since = 0;
                    remember(s_, s_.current_stop_id);
                }
            }
            if (s_.stop && !stop_matches(*s_.stop)) {
                if (s_.held_since != 0) remember(s_, s_.current_stop_id);
                clear_period();
            }
        }

        if (first_) {
            first_sight();
        } else if (later_call(marker)) {
            if (!s_.adopted && s_.stop && stop_matches(*s_.stop)) out_.record = s_.stop;
        }
        epilogue();
    }

    void first_sight() {
        auto found = find(SnapshotMarker{});
        if (!found && in_.from_watcher && out_.is_claude) {
            wait_for_running_hooks(folder_);
            found = find(SnapshotMarker{});
        }
        if (!found) found = read_stop_snapshots(folder_, pane_of(in_));
        s_.stop = found;
        if (!found && out_.is_claude && !in_.pane_id.empty() && hook_running(in_.pane_id)) {
            // The pane's own hook is still writing: its snapshot is this period's stop.
            s_.stop_taken = false;
            s_.accepted_at = 0;
            s_.current_stop_id.reset();
            s_.adopted = false;
            return;
        }
        s_.stop_taken = true;
        s_.accepted_at = in_.now;
        s_.current_stop_id = found ? std::optional<std::string>(found->stop_id) : std::nullopt;
        if (found) s_.last_stop_id = found->stop_id;
        s_.adopted = true;
    }

    // Steps 3 and on; false when the call ends early (the API waiting for a running hook).
    bool later_call(const SnapshotMarker& period_marker) {
        const SnapshotMarker marker =
            s_.waiting_for_hook ? SnapshotMarker{s_.wait_seq, s_.wait_time} : period_marker;
        auto found = find(marker);
        bool look_further = true;  // false: go straight to the choice with no newer stop
        if (!found && out_.is_claude) {
            if (!in_.from_watcher) {
                if (hook_running(std::nullopt)) {
                    if (!s_.waiting_for_hook) {
                        s_.wait_stop_id = s_.current_stop_id ? s_.current_stop_id : s_.last_stop_id;
                        s_.wait_seq = marker.seq;
                        s_.wait_time = marker.time;
                    }
                    s_.adopted = false;
                    s_.waiting_for_hook = true;
                    return false;
                }
            } else if (s_.waiting_for_hook || !s_.stop_taken) {
                wait_for_running_hooks(folder_);
                found = find(marker);
            } else {
                look_further = false;
            }
        }
        if (look_further && s_.waiting_for_hook) {
            s_.waiting_for_hook = false;
            s_.current_stop_id = s_.wait_stop_id;
            if (found && (!s_.wait_stop_id || found->stop_id != *s_.wait_stop_id)) {
                s_.stop_taken = false;
                s_.stop.reset();
            } else {
                s_.stop_taken = true;
                found.reset();
            }
        }
        choose(std::move(found));
        return true;
    }

    bool is_newer(const std::optional<StopRecord>& r) const {
        if (!r || !s_.stop_taken) return false;
        if (s_.current_stop_id && *s_.current_stop_id == r->stop_id) return false;
        if (r->received_at < s_.accepted_at) return false;
        if (in_.state_change_seq) {
            return r->state_change_seq && (!s_.prev_idle_seq || *r->state_change_seq > *s_.prev_idle_seq);
        }
        return s_.last_stop_id.has_value();
    }

    void choose(std::optional<StopRecord> found) {
        const bool newer = is_newer(found);
        if (same_period_ && s_.adopted) {
            if (!in_.state_change_seq && newer) {
                s_.adopted = false;
                s_.flipped = false;
                take(std::move(found));
            } else if (s_.stop_taken) {
                idle_fallback();
            }
            return;
        }
        s_.adopted = false;
        if (s_.stop_taken && !newer) {
            idle_fallback();
        } else {
            if (newer) s_.flipped = false;
            take(std::move(found));
        }
    }

    void take(std::optional<StopRecord> found) {
        s_.stop_taken = true;
        s_.accepted_at = in_.now;
        s_.current_stop_id = found ? std::optional<std::string>(found->stop_id) : std::nullopt;
        if (found) s_.last_stop_id = found->stop_id;
        s_.stop = found;
        s_.held_since = 0;
        s_.released = false;
        if (!out_.is_claude) return;
        if (!found) {
            if (!old_was_idle_) out_.decision = StopDecision{Kind::NoStopHook};
            return;
        }
        const StopRecord& r = *found;
        if (is_seen(s_, r.stop_id)) return;
        if (r.error) return notify(Kind::ApiError);
        if (stop_background_settled(r)) return notify(Kind::Final);
        if (s_.flipped && stop_has_background_work(r)) {
            remember(s_, r.stop_id);
            out_.decision = StopDecision{Kind::Held, false};
            return;
        }
        if (!stop_has_background_work(r)) {
            out_.decision = StopDecision{Kind::TasksNotReported};
            return;
        }
        const Micros busy_at = s_.last_busy_at <= in_.now ? s_.last_busy_at : 0;
        s_.held_since = std::max({last_busy_, busy_at, r.received_at, Micros{1}});
        if (s_.api_gate && released_stop_known(r.stop_id)) return fire();
        if (s_.window != 0 && time_since(in_.now, s_.held_since) >= s_.window) return fire();
        out_.decision = StopDecision{Kind::Held, s_.window != 0};
    }

    void idle_fallback() {
        if (s_.held_since == 0 || s_.released || s_.window == 0 ||
            time_since(in_.now, s_.held_since) < s_.window) {
            return;
        }
        s_.held_since = 0;
        if (is_seen(s_, s_.current_stop_id)) return;
        fire();
    }

    void fire() {
        s_.held_since = 0;
        s_.released = true;
        notify(Kind::StillIdle);
    }

    void notify(Kind kind) {
        out_.decision = StopDecision{kind};
        if (s_.current_stop_id && !s_.current_stop_id->empty()) {
            if (kind == Kind::StillIdle) released_stops().put(*s_.current_stop_id, in_.now, false, true);
            remember(s_, s_.current_stop_id);
        }
        out_.notify = true;
    }

    void epilogue() {
        s_.prev_status = in_.agent_status;
        s_.last_seq = in_.state_change_seq;
        s_.last_rev = in_.revision;
        s_.idle_seq = in_.state_change_seq;
        s_.was_idle = true;
        s_.last_idle_at = in_.now;
        s_.last_seen_at = in_.now;
        out_.late = out_.record.has_value() && s_.released;
        if (!hold_) return;
        const bool same_stop = s_.current_stop_id == hold_->stop_id;
        if (s_.held_since != 0 && same_stop) return;
        if (out_.decision && out_.decision->kind == Kind::StillIdle && same_stop) return;
        remember(s_, hold_->stop_id);
        if (session_changed()) {
            out_.cancelled = CancelReason::SessionChanged;
        } else if (out_.decision) {
            out_.cancelled = CancelReason::NewTurn;
        } else {
            out_.cancelled = looked_at_ ? CancelReason::LookedAt : CancelReason::NewTurn;
        }
    }

    StopGateState& s_;
    const Path& folder_;
    const StopGateInput& in_;
    const std::string key_;
    StopGateOutcome out_;
    bool first_ = false;
    bool old_was_idle_ = false;
    bool looked_at_ = false;
    bool same_period_ = false;
    Micros last_busy_ = 0;
    std::optional<Hold> hold_;
};

}  // namespace

StopGateState new_stop_gate_state(Micros time, Micros window, bool api_gate) {
    StopGateState state;
    state.created_at = state.baseline_time = state.last_seen_at = time;
    state.window = window;
    state.api_gate = api_gate;
    return state;
}

std::string_view cancel_reason_text(CancelReason reason) {
    switch (reason) {
        case CancelReason::NewTurn: return "the agent started another turn";
        case CancelReason::LookedAt: return "the pane was looked at";
        case CancelReason::SessionChanged: return "another session took over the pane";
    }
    return "";
}

std::string stop_gate_key(const Path& folder, std::string_view pane_id, std::string_view terminal_id) {
    std::string key = path_utf8(folder);
    key.push_back('\0');
    if (!terminal_id.empty()) {
        key += "terminal:";
        key += terminal_id;
    } else {
        key += "pane:" + pane_snapshot_name(pane_id);
    }
    return key;
}

void mark_pane_busy(const std::string& key, Micros time) { busy_times().put(key, time, true, false); }

std::optional<Micros> pane_busy_time(const std::string& key) { return busy_times().get(key); }

bool released_stop_known(const std::string& stop_id) { return released_stops().get(stop_id).has_value(); }

StopGateOutcome stop_gate_decide(StopGateState& state, const Path& folder, const StopGateInput& input) {
    GateCall call(state, folder, input);
    return call.run();
}

std::optional<StopRecord> late_release_check(StopGateState& state, const Path& folder,
                                             const StopGateInput& input) {
    if (!state.was_idle || state.released || state.flipped) return std::nullopt;
    auto fresh = read_stop_snapshots(folder, pane_of(input));
    std::optional<StopRecord> candidates[2] = {state.stop, std::move(fresh)};
    for (auto& candidate : candidates) {
        if (!candidate) continue;
        if (!stop_record_matches(*candidate, input.agent, input.agent_session, input.terminal_id)) continue;
        if (is_seen(state, candidate->stop_id) || !released_stop_known(candidate->stop_id)) continue;
        state.current_stop_id = candidate->stop_id;
        state.last_stop_id = candidate->stop_id;
        state.stop = candidate;
        state.stop_taken = true;
        state.adopted = false;
        state.held_since = 0;
        state.released = true;
        remember(state, candidate->stop_id);
        return candidate;
    }
    return std::nullopt;
}

}  // namespace vesk
