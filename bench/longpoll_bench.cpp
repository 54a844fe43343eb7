// 500 long-poll waiters held on an unchanged state: the process CPU time they cost over a quiet
// second (no check is due: the first recheck comes 2 s after they began) and over a window
// that holds one recheck of all of them, then the time from a change notice to each answer.
// The computation stands in for a tavro call: 20 ms of waiting for a child, no CPU here.
//
// Counters: quiet_cpu_ms (CPU over the quiet second), recheck_cpu_ms (CPU over 2.5 s that hold
// one recheck), computations (in that whole time, before the change), answer_max_ms and
// answer_mean_ms (from the notice), answered (of 500, all with the new state).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/changes.h"
#include "gateway/longpoll.h"
#include "runtime/runtime.h"

namespace {

using namespace std::chrono_literals;
using vesk::Json;

constexpr int kWaiters = 500;
constexpr auto kComputeTime = 20ms;  // how long the stand-in tavro call takes
constexpr auto kWait = 20s;          // each request's wait; far beyond the measurement

// A phone view of some size: 40 panes in 8 tabs.
Json sample_state(int generation) {
    Json tabs = Json::array();
    for (int t = 0; t < 8; ++t) {
        Json panes = Json::array();
        for (int p = 0; p < 5; ++p)
            panes.push_back({{"id", "pane:" + std::to_string(t * 5 + p)},
                             {"title", "build " + std::to_string(p)},
                             {"agent", p % 2 ? "claude" : "shell"},
                             {"status", "idle"},
                             {"cols", 120},
                             {"rows", 40}});
        tabs.push_back({{"id", "tab:" + std::to_string(t)}, {"name", "work"}, {"panes", panes}});
    }
    return {{"generation", generation}, {"spaces", Json::array({{{"id", "space:1"}, {"tabs", tabs}}})}};
}

struct Shared {
    std::mutex mutex;
    Json state = sample_state(1);
    std::atomic<int> computations{0};

    vesk::awaitable<vesk::Result<Json>> compute() {
        computations.fetch_add(1);
        Json seen;
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen = state;
        }
        auto wait = vesk::sleep_for(vesk::real_clock(), kComputeTime);
        co_await std::move(wait);
        co_return seen;
    }
};

double cpu_ms(std::clock_t from, std::clock_t to) {
    return 1000.0 * static_cast<double>(to - from) / CLOCKS_PER_SEC;
}

void BM_FiveHundredWaitersOnAnUnchangedState(benchmark::State& bench) {
    auto built = vesk::Runtime::build(vesk::RuntimeOptions{4});
    if (!built.ok()) {
        bench.SkipWithError("cannot build the runtime");
        return;
    }
    auto rt = built.release_value();
    for (auto _ : bench) {
        auto shared = std::make_shared<Shared>();
        const std::string v = vesk::state_version_tag(shared->state);
        std::vector<std::chrono::steady_clock::time_point> answered_at(kWaiters);
        std::atomic<int> with_new_state{0};
        std::latch all_answered(kWaiters);
        const std::size_t registered_before = vesk::state_change_waiters();

        auto body = [](std::shared_ptr<Shared> shared, std::string key, std::string v,
                       std::chrono::steady_clock::time_point* at, std::atomic<int>* fresh,
                       std::latch* done) -> vesk::awaitable<void> {
            vesk::LongpollCompute compute = [shared] { return shared->compute(); };
            auto op = vesk::longpoll_wait("bench", std::move(key), kWait, v, std::move(compute));
            vesk::LongpollOutcome outcome = co_await std::move(op);
            *at = std::chrono::steady_clock::now();
            if (outcome.result.ok() && outcome.version != v) fresh->fetch_add(1);
            done->count_down();
        };
        std::vector<vesk::TaskGuard> tasks;
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < kWaiters; ++i)
            tasks.push_back(vesk::spawn_on(rt->executor(),
                                           body(shared, "device-" + std::to_string(i / 8), v,
                                                &answered_at[i], &with_new_state, &all_answered)));
        // Parked: all registered and the first computation done (sleeping threads, no polling
        // that the measurement would see: the quiet second starts after this).
        while (vesk::state_change_waiters() < registered_before + kWaiters || shared->computations.load() < 1)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_until(began + 150ms);

        const std::clock_t quiet_from = std::clock();
        std::this_thread::sleep_until(began + 1150ms);
        const std::clock_t quiet_to = std::clock();
        // From here to 3.65 s: the recheck at about 2 s after they began.
        std::this_thread::sleep_until(began + 3650ms);
        const std::clock_t recheck_to = std::clock();
        const int computations = shared->computations.load();

        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->state = sample_state(2);
        }
        const auto noticed = std::chrono::steady_clock::now();
        vesk::notify_state_changed();
        all_answered.wait();

        double max_ms = 0, sum_ms = 0;
        for (const auto& at : answered_at) {
            const double ms = std::chrono::duration<double, std::milli>(at - noticed).count();
            max_ms = std::max(max_ms, ms);
            sum_ms += ms;
        }
        bench.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        bench.counters["quiet_cpu_ms"] = cpu_ms(quiet_from, quiet_to);
        bench.counters["recheck_cpu_ms"] = cpu_ms(quiet_to, recheck_to);
        bench.counters["computations"] = computations;
        bench.counters["answer_max_ms"] = max_ms;
        bench.counters["answer_mean_ms"] = sum_ms / kWaiters;
        bench.counters["answered"] = with_new_state.load();
        if (max_ms >= 200) bench.SkipWithError("an answer came 200 ms or more after the change");
    }
    rt->shutdown();
}
BENCHMARK(BM_FiveHundredWaitersOnAnUnchangedState)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
