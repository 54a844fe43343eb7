// Authenticated requests per second against a state.json of 50 devices, through
// authenticate_request as the router calls it: the token read, the state file's re-read under
// the store's lock on the blocking pool, the hash scan and the last-seen check. Goal: at least
// 5,000 per second. Beside it, the cost of a full re-read and parse for every request, the work
// an unchanged file no longer pays.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_state.h"
#include "gateway/auth.h"
#include "gateway/serverstate.h"
#include "runtime/runtime.h"
#include "state/devices.h"
#include "state/hostcontext.h"
#include "state/state.h"
#include "state/tokens.h"
#include "tavro/locator.h"

namespace {

namespace fs = std::filesystem;
using vesk::Json;

constexpr int kDevices = 50;
constexpr int kRequestsPerRound = 2000;

std::string token_of(int i) { return "bench-token-" + std::to_string(i); }

// The file written, then aged past the settle time as a file that has not just been written.
bool write_state(vesk::StateStore& store) {
    const std::int64_t now = vesk::unix_now();
    const bool saved = vesk::bench::fill_state(
        store, kDevices, [now](int i) { return vesk::bench::sample_device(i, now, token_of(i)); });
    if (!saved) return false;
    fs::last_write_time(store.path(), fs::last_write_time(store.path()) - std::chrono::minutes(5));
    return true;
}

vesk::HttpRequest request_for(int i) {
    vesk::HttpRequest request;
    request.method = "GET";
    request.path = "/api/state";
    request.headers = {{"host", "127.0.0.1:8443"}, {"authorization", "Bearer " + token_of(i)}};
    return request;
}

// One task of many: `count` requests one after another, tokens taken in turn.
vesk::awaitable<int> client(vesk::ServerStatePtr state, int first, int count) {
    int accepted = 0;
    for (int n = 0; n < count; ++n) {
        const vesk::HttpRequest request = request_for((first + n) % kDevices);
        auto op = vesk::authenticate_request(state, request);
        vesk::AuthResult result = co_await std::move(op);
        if (std::holds_alternative<std::shared_ptr<const Json>>(result)) ++accepted;
    }
    co_return accepted;
}

void BM_AuthenticatedRequests(benchmark::State& bench) {
    const int clients = static_cast<int>(bench.range(0));
    const vesk::bench::BenchHome home("vesk-auth-bench");
    auto opened = vesk::open_state();
    if (!opened || !write_state(*opened)) {
        bench.SkipWithError("cannot write the state file");
        return;
    }
    auto runtime = vesk::Runtime::build();
    if (!runtime) {
        bench.SkipWithError(runtime.error().text().c_str());
        return;
    }
    vesk::ServerOptions options;
    options.bind = "127.0.0.1";
    options.public_url = "http://127.0.0.1:8443";
    options.port = 8443;
    options.insecure = true;
    auto store = std::make_shared<vesk::SharedStateStore>(opened.release_value());
    auto state = std::make_shared<vesk::ServerState>(options, store, vesk::TavroLocator());

    std::int64_t requests = 0;
    for (auto _ : bench) {
        std::vector<std::future<int>> running;
        const int each = kRequestsPerRound / clients;
        for (int c = 0; c < clients; ++c) {
            running.push_back(asio::co_spawn((*runtime)->executor(), client(state, c * 7, each),
                                             asio::use_future));
        }
        int accepted = 0;
        for (auto& r : running) accepted += r.get();
        if (accepted != each * clients) {
            bench.SkipWithError("a request was refused");
            break;
        }
        requests += accepted;
    }
    bench.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
    (*runtime)->shutdown();
}
BENCHMARK(BM_AuthenticatedRequests)->Arg(1)->Arg(16)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// What each request paid when every one re-read and parsed the file: reload, then the scan,
// on one thread without the hop to the blocking pool.
void BM_ReparseEveryRequest(benchmark::State& bench) {
    const vesk::bench::BenchHome home("vesk-auth-bench");
    auto opened = vesk::open_state();
    if (!opened || !write_state(*opened)) {
        bench.SkipWithError("cannot write the state file");
        return;
    }
    vesk::StateStore& store = *opened;
    const std::string digest = vesk::sha256_hex(token_of(17));
    std::int64_t requests = 0;
    for (auto _ : bench) {
        if (!vesk::reload_state(store)) {
            bench.SkipWithError("reload failed");
            break;
        }
        for (const Json& device : store.data()["devices"]) {
            if (vesk::constant_time_equal(device["hash"].get_ref<const std::string&>(), digest)) {
                benchmark::DoNotOptimize(device);
                break;
            }
        }
        ++requests;
    }
    bench.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReparseEveryRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
