#include "agents/stopsnapshot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/hookpane.h"
#include "agents/snapshotstore.h"
#include "agents/subagentscan.h"
#include "async/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "runtime/runtime.h"
#include "state/platform_fs.h"

namespace vesk {

namespace {

std::atomic<std::uint64_t> next_stop_sequence{0};

std::string env_pane_text() {
    auto value = platform::get_env(kTavroPaneIdEnv);
    if (!value || utf8_validate(*value)) return {};
    return std::move(*value);
}

SteadyTime earlier(SteadyTime a, SteadyTime b) { return std::min(a, b); }

}  // namespace

Result<StopRecordOutcome> record_stop_snapshot(const StopHookTask& task) {
    const Path folder = hook_stop_snapshot_dir();
    if (task.pane_id.empty()) return StopRecordOutcome::NothingToDo;
    auto input = read_stop_hook_input(task.input);
    if (!input) return StopRecordOutcome::NothingToDo;
    const std::string stop_id = std::to_string(unix_millis_now()) + "-" +
                                std::to_string(platform::current_process_id()) + "-" +
                                std::to_string(next_stop_sequence.fetch_add(1));
    Json record = stop_snapshot_record(task, *input, stop_id, unix_micros_now());
    if (const std::uint64_t teammates = teammate_tasks(*input); teammates >= 1) {
        std::optional<std::uint64_t> working;
        if (auto path = input->find("transcript_path"); path != input->end() && path->is_string()) {
            working = count_running_subagents(path->get_ref<const std::string&>(), teammates);
        }
        record["teammates_working"] = working ? Json(*working) : Json(nullptr);
    }
    std::string session;
    if (auto it = input->find("session_id"); it != input->end() && it->is_string()) session = it->get<std::string>();

    TRY(ensure_private_dir(folder));
    const std::string bytes = json_dumps(record, kJsonCompact);
    const std::string pane_name = pane_snapshot_name(task.pane_id);
    if (!session.empty()) {
        const std::string session_name = session_snapshot_name(session);
        rotate_snapshot_generations(folder, session_name);
        rotate_snapshot_generations(folder, pane_name);
        TRY(write_stop_snapshot(folder, session_name, bytes));
    } else {
        rotate_snapshot_generations(folder, pane_name);
    }
    TRY(write_stop_snapshot(folder, pane_name, bytes));
    return StopRecordOutcome::Written;
}

void write_inflight_marker() {
    auto pane = platform::get_env(kTavroPaneIdEnv);
    if (!pane || pane->empty()) return;
    const Path marker = inflight_marker_path();
    (void)ensure_private_dir(marker.parent_path());
    auto file = platform::open_file(marker, platform::OpenFor::WriteTruncate, 0600);
    if (!file) return;
    (void)platform::write_all(*file, utf8_lossy(*pane));
}

std::string read_hook_input() { return platform::read_standard_input(kHookInputMaxBytes + 1); }

void remove_inflight_marker() { (void)platform::remove_file(inflight_marker_path()); }

awaitable<int> run_stop_snapshot(std::string agent) {
    const Clock& clock = real_clock();
    const SteadyTime deadline = clock.now() + kStopSnapshotBudget;

    auto marker = spawn_blocking([] { write_inflight_marker(); });
    auto marker_wait = with_deadline(clock, earlier(clock.now() + kInflightMarkerWait, deadline),
                                     std::move(marker));
    (void)co_await std::move(marker_wait);

    auto reading = spawn_blocking([] { return read_hook_input(); });
    auto reading_wait =
        with_deadline(clock, earlier(clock.now() + kHookInputWait, deadline), std::move(reading));
    auto read = co_await std::move(reading_wait);
    std::string input = (read && *read) ? std::move(**read) : std::string();

    if (!input.empty() && input.size() <= kHookInputMaxBytes) {
        const std::string pane = env_pane_text();
        auto lookup = with_deadline(clock, deadline, lookup_hook_pane(pane));
        auto found = co_await std::move(lookup);
        std::optional<HookPaneRef> ref = found ? std::move(*found) : std::nullopt;

        StopHookTask task;
        if (ref) {
            task.state_change_seq = ref->state_change_seq;
            task.revision = ref->revision;
            task.terminal_id = ref->terminal_id;
        }
        task.agent = std::move(agent);
        task.pane_id = (ref && !ref->pane_id.empty()) ? ref->pane_id : pane;
        task.input = std::move(input);
        auto recording = spawn_blocking([task = std::move(task)] { (void)record_stop_snapshot(task); });
        auto recording_wait = with_deadline(clock, deadline, std::move(recording));
        (void)co_await std::move(recording_wait);
    }

    auto removal = spawn_blocking([] { remove_inflight_marker(); });
    auto removal_wait = with_deadline(clock, deadline, std::move(removal));
    (void)co_await std::move(removal_wait);
    co_return 0;
}

void end_stop_snapshot_process() {
    kill_hook_query_children();
    platform::exit_process_now(0);
}

}  // namespace vesk
