// Start-up cost of the runtime (a short command builds one) and the cost of one child run.
#include <benchmark/benchmark.h>

#include "runtime/childcmd.h"
#include "runtime/runtime.h"

namespace {

void BM_BuildAndShutDownRuntime(benchmark::State& state) {
    for (auto _ : state) {
        auto runtime = vesk::Runtime::build();
        if (!runtime.ok()) state.SkipWithError("build failed");
        auto body = []() -> vesk::awaitable<int> { co_return 0; };
        benchmark::DoNotOptimize(runtime.value()->block_on(body()));
        runtime.value()->shutdown();
    }
}
BENCHMARK(BM_BuildAndShutDownRuntime)->Unit(benchmark::kMicrosecond);

void BM_RunWithTimeoutEcho(benchmark::State& state) {
    auto runtime = vesk::Runtime::build();
    for (auto _ : state) {
        auto out = runtime.value()->block_on(
            vesk::run_with_timeout("/bin/echo", {"hello"}, std::chrono::seconds(5)));
        if (!out) state.SkipWithError("run failed");
    }
}
BENCHMARK(BM_RunWithTimeoutEcho)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
