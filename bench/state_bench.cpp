// Reloading state.json: every store operation re-reads and re-parses the whole file, so this is
// the cost every authenticated request and every change pays. Target: under 200 µs for a file
// of 50 devices.
#include <cstdint>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_state.h"
#include "state/devices.h"
#include "state/state.h"

namespace {

namespace fs = std::filesystem;
using vesk::Json;

constexpr int kDevices = 50;

// Half paired devices, half relay devices (a root secret in place of the token's hash).
Json sample_device(int i) {
    const std::int64_t now = 1'750'000'000 + i;
    Json device = vesk::bench::sample_device(i, now, std::to_string(i));
    if (i % 2 == 1) {
        device.erase("hash");
        device["root_secret"] = std::string(43, 'A') + "=";
        device["kind"] = "relay";
    }
    return device;
}

void BM_ReloadFiftyDevices(benchmark::State& state) {
    const vesk::bench::BenchHome home("vesk-state-bench");
    auto opened = vesk::open_state();
    if (!opened) {
        state.SkipWithError(opened.error().text().c_str());
        return;
    }
    vesk::StateStore& store = *opened;
    if (!vesk::bench::fill_state(store, kDevices, sample_device)) {
        state.SkipWithError("save failed");
        return;
    }
    state.counters["file_bytes"] =
        static_cast<double>(fs::file_size(store.path()));
    for (auto _ : state) {
        auto reloaded = vesk::reload_state(store);
        benchmark::DoNotOptimize(reloaded);
        if (!reloaded) state.SkipWithError(reloaded.error().text().c_str());
    }
}
BENCHMARK(BM_ReloadFiftyDevices)->Unit(benchmark::kMicrosecond);

// The same read through a listing, as the devices command and the API do.
void BM_PublicDeviceList(benchmark::State& state) {
    const vesk::bench::BenchHome home("vesk-state-bench");
    auto opened = vesk::open_state();
    if (!opened) {
        state.SkipWithError(opened.error().text().c_str());
        return;
    }
    if (!vesk::bench::fill_state(*opened, kDevices, sample_device)) {
        state.SkipWithError("save failed");
        return;
    }
    for (auto _ : state) {
        auto listed = vesk::public_device_list(*opened);
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_PublicDeviceList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
