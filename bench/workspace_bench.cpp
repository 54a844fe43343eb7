// The phone workspace view under load, each figure beside its peer measured in the same run:
// - pane history: the gateway's work on a 2,000-line (about 1 MB) ANSI reply of tavro (the
//   reply read as tavro's output, its text picked, compressed into the budget) against one raw
//   DEFLATE level-6 compression plus base64 of the same text by zlib alone;
// - transcript pages: fitting 300 entries of 10 KB into the budget against one compression of
//   the whole page text;
// - the tui long-poll: 50 devices with 8 waits each on an unchanged state for 20 s with the
//   fake tavro, counting its `api snapshot` runs, then one change and each waiter's answer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#define VESK_FAKES_DIR VESK_SOURCE_DIR "/tests/fakes"
#include "async/changes.h"
#include "base/base64.h"
#include "fakes/fake_tavro.h"
#include "runtime/runtime.h"
#include "tavro/run.h"
#include "workspace/compress.h"
#include "workspace/history.h"
#include "workspace/snapshot.h"
#include "workspace/transcript.h"

namespace {

using namespace std::chrono_literals;
using vesk::Json;

std::string ansi_history(std::size_t lines) {
    std::mt19937 rng(11);
    static const char* words[] = {"build", "error:", "warning", "src/main.cpp", "ok", "test", "passed", "0x7ffd", "=>"};
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) {
        text += "\x1b[3" + std::to_string(rng() % 8) + "m" + std::to_string(i) + "\x1b[0m ";
        while (text.size() % 512 < 500) {
            text += words[rng() % 9];
            text += ' ';
            text += std::to_string(rng() % 100000);
            text += ' ';
        }
        text += "\n";
    }
    return text;
}

const std::string& history_text() {
    static const std::string text = ansi_history(2000);
    return text;
}

void BM_HistoryGatewayWork(benchmark::State& bench) {
    const std::string& output = history_text();
    for (auto _ : bench) {
        const Json reply = vesk::tavro_output_value(output);
        const std::string text = vesk::history_reply_text(reply);
        benchmark::DoNotOptimize(vesk::compress_pane_text(text, vesk::kHistoryBudgetChars));
    }
    bench.counters["bytes"] = static_cast<double>(output.size());
}
BENCHMARK(BM_HistoryGatewayWork)->Unit(benchmark::kMillisecond);

// One raw DEFLATE level-6 compression of the whole text, then base64: zlib's work alone.
void BM_HistoryZlibPeer(benchmark::State& bench) {
    const std::string& text = history_text();
    for (auto _ : bench) benchmark::DoNotOptimize(vesk::base64_encode(vesk::deflate_raw(text)));
}
BENCHMARK(BM_HistoryZlibPeer)->Unit(benchmark::kMillisecond);

Json transcript_page_entries() {
    std::mt19937 rng(5);
    static const char* words[] = {"the", "agent", "edited", "file", "tests", "pass", "因为", "函数", "return", "{", "}"};
    Json entries = Json::array();
    for (int i = 0; i < 300; ++i) {
        std::string text;
        while (text.size() < 10000) {
            text += words[rng() % 11];
            text += ' ';
            text += std::to_string(rng() % 1000000);
            text += ' ';
        }
        entries.push_back({{"id", "e" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"}, {"text", text}});
    }
    return entries;
}

void BM_TranscriptFit(benchmark::State& bench) {
    const Json entries = transcript_page_entries();
    for (auto _ : bench) {
        bool older = false;
        benchmark::DoNotOptimize(vesk::fit_transcript_entries(entries, older));
    }
}
BENCHMARK(BM_TranscriptFit)->Unit(benchmark::kMillisecond);

void BM_TranscriptOneCompression(benchmark::State& bench) {
    const std::string text = vesk::json_dumps(transcript_page_entries(), vesk::kJsonPythonDefaultUnicode);
    for (auto _ : bench) benchmark::DoNotOptimize(vesk::compress_pane_text(text, vesk::kTranscriptCompressBudget));
}
BENCHMARK(BM_TranscriptOneCompression)->Unit(benchmark::kMillisecond);

Json snapshot_answer(const char* label) {
    Json snapshot = Json::parse(R"({"workspaces": [{"workspace_id": "w1"}], "layouts": [],
        "panes": [{"pane_id": "p1", "tab_id": "t1"}, {"pane_id": "p2", "tab_id": "t1"}]})");
    snapshot["tabs"] = Json::array({Json{{"tab_id", "t1"}, {"workspace_id", "w1"}, {"label", label}}});
    return {{"json", {{"result", {{"snapshot", snapshot}}}}}};
}

std::size_t snapshot_runs(const vesk::testing::FakeTavro& fake) {
    std::size_t runs = 0;
    for (const auto& call : fake.calls()) runs += call == std::vector<std::string>{"api", "snapshot"};
    return runs;
}

constexpr int kDevices = 50;
constexpr int kWaitsPerDevice = 8;
constexpr auto kQuiet = 20s;

void BM_TuiWaitersOnAnUnchangedState(benchmark::State& bench) {
    auto built = vesk::Runtime::build(vesk::RuntimeOptions{4});
    if (!built.ok()) {
        bench.SkipWithError("cannot build the runtime");
        return;
    }
    auto rt = built.release_value();
    vesk::testing::FakeTavro fake;
    const vesk::TavroLocator locator = vesk::TavroLocator::with_path(vesk::testing::FakeTavro::program());
    for (auto _ : bench) {
        fake.script({{"api snapshot", snapshot_answer("before")}});
        auto first = rt->block_on(vesk::tui_state_snapshot(locator));
        const std::string v = vesk::state_version_tag(first);
        fake.clear_calls();
        constexpr int waiters = kDevices * kWaitsPerDevice;
        std::vector<std::chrono::steady_clock::time_point> answered_at(waiters);
        std::atomic<int> changed{0};
        std::latch all_answered(waiters);
        auto body = [](vesk::TavroLocator locator, std::string key, std::string v,
                       std::chrono::steady_clock::time_point* at, std::atomic<int>* fresh,
                       std::latch* done) -> vesk::awaitable<void> {
            auto op = vesk::longpoll_wait_tui(locator, std::move(key), std::chrono::seconds(25), v);
            vesk::LongpollOutcome outcome = co_await std::move(op);
            *at = std::chrono::steady_clock::now();
            if (outcome.version != v) fresh->fetch_add(1);
            done->count_down();
        };
        std::vector<vesk::TaskGuard> tasks;
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < waiters; ++i)
            tasks.push_back(vesk::spawn_on(rt->executor(), body(locator, "device-" + std::to_string(i / kWaitsPerDevice),
                                                                v, &answered_at[i], &changed, &all_answered)));
        std::this_thread::sleep_until(began + kQuiet);
        const std::size_t quiet_runs = snapshot_runs(fake);
        fake.script({{"api snapshot", snapshot_answer("after")}});
        const auto noticed = std::chrono::steady_clock::now();
        vesk::notify_state_changed();
        all_answered.wait();
        double max_ms = 0;
        for (const auto& at : answered_at)
            max_ms = std::max(max_ms, std::chrono::duration<double, std::milli>(at - noticed).count());
        bench.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        bench.counters["quiet_snapshot_runs"] = static_cast<double>(quiet_runs);
        bench.counters["runs_after_change"] = static_cast<double>(snapshot_runs(fake) - quiet_runs);
        bench.counters["answer_max_ms"] = max_ms;
        bench.counters["answered_new"] = changed.load();
    }
    rt->shutdown();
}
BENCHMARK(BM_TuiWaitersOnAnUnchangedState)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
