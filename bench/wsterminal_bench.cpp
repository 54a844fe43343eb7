// The terminal socket end to end: a real `vesk serve` with its own TLS certificate on
// loopback, and a phone played by a TLS WebSocket client written here on OpenSSL.
//
//   BM_CatThroughputTls  `cat` of a 200 MB file in a shell terminal over /ws with TLS, read
//                        as fast as the client can, against a bare pseudo-terminal reader of
//                        the same cat, taking turns: at least 80% of the bare reader's bytes
//                        per second, with the gateway using less than one core (its CPU
//                        time from /proc over the wall time)
//   BM_EchoLatencyTls    one typed byte echoed by the shell's terminal: median < 1 ms,
//                        99th percentile < 3 ms
//   BM_HundredShellsRss  the gateway's resident memory with 100 open shell terminals, over
//                        its memory before: < 100 MB (the shells are processes of their own)
//
// Run from a Release build with -DVESK_BENCH=ON (the gateway is the `vesk` beside the bench
// folder, or VESK_BENCH_BINARY): build/<dir>/bench/wsterminal_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_child.h"
#include "bench_gateway.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vesk::bench;

constexpr double kRequiredRatio = 0.80;
constexpr double kMaxGatewayCores = 1.0;
constexpr int kEchoSamples = 2000;
constexpr double kEchoMedianLimitMs = 1.0;
constexpr double kEchoP99LimitMs = 3.0;
constexpr int kShells = 100;
constexpr double kShellsRssLimitMb = 100.0;
constexpr auto kReadLimit = std::chrono::seconds(120);

// ---- The measurements ----

std::size_t bare_reader_run() {
    const vesk::bench::BareRun run = vesk::bench::bare_cat_run(50, 200);
    if (!run.error.empty()) die(run.error);
    return run.bytes;
}

// The bare reader and the socket take turns, so both see the same machine; the best run of
// each is compared.
void BM_CatThroughputTls(benchmark::State& state) {
    Gateway& gateway = Gateway::get();
    vesk::bench::cat_data_file();
    double bare_best = 0;
    double bare_cores_at_best = 0;
    double ws_best = 0;
    double cores_at_best = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        timespec cpu0{}, cpu1{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        const std::size_t bare_bytes = bare_reader_run();
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        const double bare_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (bare_bytes / bare_seconds > bare_best) {
            bare_best = bare_bytes / bare_seconds;
            bare_cores_at_best =
                ((cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9) / bare_seconds;
        }
        const auto [rate, cores] = ws_cat_run(gateway);
        if (rate > ws_best) {
            ws_best = rate;
            cores_at_best = cores;
        }
    }
    const double ratio = ws_best / bare_best;
    std::fprintf(stderr,
                 "cat 200 MB: bare pseudo terminal %.1f MB/s (its reader %.2f cores), /ws over TLS %.1f MB/s "
                 "(%.0f%%), gateway %.2f cores (%.1f ms of CPU per MB), %zu messages\n",
                 bare_best / 1e6, bare_cores_at_best, ws_best / 1e6, 100 * ratio, cores_at_best,
                 1e9 * cores_at_best / ws_best, g_last_messages);
    state.counters["bare_MB/s"] = bare_best / 1e6;
    state.counters["ws_MB/s"] = ws_best / 1e6;
    state.counters["ratio"] = ratio;
    state.counters["gateway_cores"] = cores_at_best;
    if (ratio < kRequiredRatio) state.SkipWithError("below 80% of the bare pseudo-terminal reader");
    if (cores_at_best >= kMaxGatewayCores) state.SkipWithError("the gateway used a core or more");
}

void BM_EchoLatencyTls(benchmark::State& state) {
    std::vector<double> samples;
    for (auto _ : state) samples = ws_echo_samples(Gateway::get(), kEchoSamples);
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p99 = samples[samples.size() * 99 / 100];
    std::fprintf(stderr, "echo over TLS: median %.3f ms, p99 %.3f ms\n", median, p99);
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = p99;
    if (median >= kEchoMedianLimitMs || p99 >= kEchoP99LimitMs) state.SkipWithError("echo too slow");
}

void BM_HundredShellsRss(benchmark::State& state) {
    Gateway& gateway = Gateway::get();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const ProcStat before = proc_stat(gateway.pid());
        std::vector<std::unique_ptr<TlsWs>> shells;
        for (int i = 0; i < kShells; ++i) {
            shells.push_back(gateway.terminal("session=shell"));
            shells.back()->send_frame(R"({"t":"i","d":"echo up\"\"$((1+1))\r"})", 1);
        }
        for (auto& ws : shells) read_until(*ws, "up2\r\n");
        const ProcStat with = proc_stat(gateway.pid());
        std::fprintf(stderr, "100 shells: %.1f MB -> %.1f MB resident\n", before.rss_mb, with.rss_mb);
        state.counters["rss_before_mb"] = before.rss_mb;
        state.counters["rss_with_100_mb"] = with.rss_mb;
        state.counters["added_mb"] = with.rss_mb - before.rss_mb;
        if (with.rss_mb - before.rss_mb >= kShellsRssLimitMb) state.SkipWithError("100 terminals cost 100 MB or more");
        for (auto& ws : shells) ws->send_frame(std::string("\x03\xe8", 2), 8);
    }
}

BENCHMARK(BM_CatThroughputTls)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_EchoLatencyTls)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HundredShellsRss)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
