// Shell output throughput: `cat` of a 200 MB file inside a PtySession, delivered to a
// subscriber that keeps up, against a bare blocking reader loop on a pseudo terminal running
// the same cat. Both run in the same process, one after the other, several times; the limit
// is a session throughput of at least 80% of the bare loop's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "bench_child.h"
#include "terminal/ptysession.h"

namespace {

constexpr double kRequiredRatio = 0.80;
constexpr std::uint16_t kRows = 24;
constexpr std::uint16_t kCols = 80;

double g_bare_rate = 0;
double g_session_rate = 0;

// One cat of the file through a bare blocking reader loop; the bytes read.
std::size_t bare_reader_run() { return vesk::bench::bare_cat_run(kRows, kCols).bytes; }

// One cat of the file inside a PtySession, up to its exit callback; the bytes delivered.
std::size_t session_run() {
    auto bytes = std::make_shared<std::atomic<std::size_t>>(0);
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    auto session = vesk::new_pty_session({"cat", vesk::bench::cat_data_file()}, kCols, kRows);
    auto started = session->start(
        [bytes](vesk::OutputChunk chunk) { bytes->fetch_add(chunk.size(), std::memory_order_relaxed); },
        [done] {
            std::lock_guard<std::mutex> lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        });
    if (!started) return 0;
    std::unique_lock<std::mutex> lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
    return bytes->load();
}

// The two kinds alternate, so that a change of the machine's load meets both alike; each
// rate is its total bytes over its total time.
void BM_SessionAgainstBareLoop(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    double bare_bytes = 0, bare_seconds = 0, session_bytes = 0, session_seconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto b = bare_reader_run();
        auto t1 = Clock::now();
        auto s = session_run();
        auto t2 = Clock::now();
        if (b == 0 || s == 0) return state.SkipWithError("a run delivered nothing");
        bare_bytes += static_cast<double>(b);
        session_bytes += static_cast<double>(s);
        bare_seconds += std::chrono::duration<double>(t1 - t0).count();
        session_seconds += std::chrono::duration<double>(t2 - t1).count();
        std::fprintf(stderr, "round: bare %.1f MB/s, session %.1f MB/s\n",
                     static_cast<double>(b) / std::chrono::duration<double>(t1 - t0).count() / 1e6,
                     static_cast<double>(s) / std::chrono::duration<double>(t2 - t1).count() / 1e6);
    }
    g_bare_rate = bare_bytes / bare_seconds;
    g_session_rate = session_bytes / session_seconds;
    state.counters["bare_MB/s"] = g_bare_rate / 1e6;
    state.counters["session_MB/s"] = g_session_rate / 1e6;
    state.counters["ratio"] = g_session_rate / g_bare_rate;
}

BENCHMARK(BM_SessionAgainstBareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vesk::bench::cat_data_file();
    benchmark::RunSpecifiedBenchmarks();
    if (g_bare_rate > 0 && g_session_rate > 0) {
        double ratio = g_session_rate / g_bare_rate;
        std::printf("session %.1f MB/s, bare loop %.1f MB/s: %.1f%% (limit %.0f%%) %s\n",
                    g_session_rate / 1e6, g_bare_rate / 1e6, ratio * 100, kRequiredRatio * 100,
                    ratio >= kRequiredRatio ? "ok" : "BELOW THE LIMIT");
    }
    benchmark::Shutdown();
    return 0;
}
