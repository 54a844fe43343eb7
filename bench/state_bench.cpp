// Reloading state.json: every store operation re-reads and re-parses the whole file, so this is
// the cost every authenticated request and every change pays. Target: under 200 µs for a file
// of 50 devices.
#include <cstdlib>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "devices.h"
#include "state.h"
#include "tokens.h"

namespace {

namespace fs = std::filesystem;
using vesk::Json;

constexpr int kDevices = 50;

// A private configuration tree under the temporary directory, removed at exit.
struct BenchDir {
    fs::path root;
    BenchDir() {
        root = fs::temp_directory_path() / ("vesk-state-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(root);
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
    }
    ~BenchDir() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// Half paired devices, half relay devices; every third has a push registration and
// notification preferences, as a busy host would.
Json sample_device(int i) {
    const std::int64_t now = 1'750'000'000 + i;
    Json device = Json::object();
    device["id"] = vesk::random_code(vesk::kDeviceIdAlphabet);
    if (i % 2 == 0) device["hash"] = vesk::sha256_hex(std::to_string(i));
    device["name"] = "Phone \u00e9 " + std::to_string(i);
    if (i % 2 == 1) device["root_secret"] = std::string(43, 'A') + "=";
    device["created"] = now;
    device["expires"] = now + vesk::kDeviceLifetime;
    device["last_seen"] = now + 100;
    if (i % 2 == 1) device["kind"] = "relay";
    if (i % 3 == 0) {
        device["push"] = {{"id", vesk::token_urlsafe(16)},
                          {"url", "https://push.vesk.example/v1"},
                          {"key", vesk::token_urlsafe(32)},
                          {"secret", vesk::token_urlsafe(16)}};
        device["notify"] = {{"blocked", Json::object()}, {"done", {{"claude", false}}}};
    }
    return device;
}

void BM_ReloadFiftyDevices(benchmark::State& state) {
    BenchDir dir;
    auto opened = vesk::open_state();
    if (!opened) {
        state.SkipWithError(opened.error().text().c_str());
        return;
    }
    vesk::StateStore& store = *opened;
    for (int i = 0; i < kDevices; ++i) vesk::state_list_mut(store, "devices").push_back(sample_device(i));
    vesk::state_set_setting(store, "public_url", "https://192.0.2.10:8443");
    vesk::state_set_setting(store, "port", 8443);
    if (!vesk::save_state(store)) {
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
    BenchDir dir;
    auto opened = vesk::open_state();
    if (!opened) {
        state.SkipWithError(opened.error().text().c_str());
        return;
    }
    for (int i = 0; i < kDevices; ++i) vesk::state_list_mut(*opened, "devices").push_back(sample_device(i));
    if (!vesk::save_state(*opened)) {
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
