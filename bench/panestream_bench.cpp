// Pane stream throughput: a control child (the fake tavro's) writes 64 KiB frames as fast as
// its pipe takes them. Measured: decoded bytes per second to a subscriber that keeps up, and
// the gateway's resident memory while a slow subscriber holds the reading back.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/base64.h"
#include "runtime/runtime.h"
#include "terminal/panestream.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kFrameBytes = 65536;

// The fake tavro, pointed at a scenario of its control child.
class FakeControl {
public:
    explicit FakeControl(const nlohmann::ordered_json& control) {
        std::string pattern = (fs::temp_directory_path() / "vesk-psbench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        nlohmann::ordered_json scenario = {{"commands", nlohmann::ordered_json::object()}, {"control", control}};
        std::ofstream(dir_ / "scenario.json") << scenario.dump();
        ::setenv("FAKE_TAVRO_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
        ::unsetenv("FAKE_TAVRO_LOG");
    }
    ~FakeControl() {
        ::unsetenv("FAKE_TAVRO_SCENARIO");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    static std::string program() { return std::string(VESK_SOURCE_DIR) + "/tests/fakes/tavro"; }

private:
    fs::path dir_;
};

struct Sink {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<std::size_t> bytes{0};
    bool ended = false;
    void wait_end() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return ended; });
    }
};

// Starts the stream with its output counted in the sink and its end noted there.
bool start_into(vesk::PaneStream& stream, const std::shared_ptr<Sink>& sink) {
    auto started = stream.start(
        [sink](vesk::OutputChunk chunk) { sink->bytes += chunk.size(); },
        [sink] {
            std::lock_guard<std::mutex> lock(sink->mutex);
            sink->ended = true;
            sink->cv.notify_all();
        });
    return started.ok();
}

std::size_t resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            std::size_t kib = 0;
            in >> kib;
            return kib;
        }
        std::getline(in, key);
    }
    return 0;
}

// Decoding alone: one 64 KiB frame line.
void BM_ParseFrameLine(benchmark::State& state) {
    std::string raw(kFrameBytes, 'f');
    std::string line = "{\"type\":\"terminal.frame\",\"bytes\":\"" + vesk::base64_encode(raw) + "\"}\n";
    for (auto _ : state) {
        auto parsed = vesk::parse_pane_line(line);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_ParseFrameLine);

// A subscriber that keeps up: decoded bytes per second, from start to the exit callback.
void BM_PaneStreamFlood(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    FakeControl fake({{"steps", {{{"flood", {{"frame_bytes", kFrameBytes}, {"count", frames}}}},
                                 {{"closed", "detached"}}}},
                      {"then", "exit"}});
    auto runtime = vesk::Runtime::build(vesk::RuntimeOptions{4}).release_value();
    std::size_t total = 0;
    for (auto _ : state) {
        auto sink = std::make_shared<Sink>();
        auto stream = vesk::open_pane_stream(FakeControl::program(), "p1", 80, 24);
        if (!start_into(*stream, sink)) state.SkipWithError("start failed");
        sink->wait_end();
        if (sink->bytes != frames * kFrameBytes) state.SkipWithError("bytes lost");
        total += sink->bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    runtime->shutdown();
}
BENCHMARK(BM_PaneStreamFlood)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A slow subscriber: a gate that lets one line through every 2 ms while the child floods
// without end. The resident memory of the gateway must not grow with the backlog.
void BM_PaneStreamSlowSubscriber(benchmark::State& state) {
    FakeControl fake({{"steps", {{{"flood", {{"frame_bytes", kFrameBytes}, {"count", 0}}}}}}, {"then", "hang"}});
    auto runtime = vesk::Runtime::build(vesk::RuntimeOptions{4}).release_value();
    std::int64_t growth_kib = 0;
    std::size_t delivered = 0;
    for (auto _ : state) {
        auto sink = std::make_shared<Sink>();
        auto stream = vesk::open_pane_stream(FakeControl::program(), "p1", 80, 24);
        stream->set_second_subscriber([]() -> vesk::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer timer(ex, 2ms);
            co_await timer.async_wait(vesk::use_awaitable);
        });
        if (!start_into(*stream, sink)) state.SkipWithError("start failed");
        std::this_thread::sleep_for(1s);  // warmed up: child running, pipes full
        std::size_t before = resident_kib();
        std::this_thread::sleep_for(4s);
        std::size_t after = resident_kib();
        growth_kib += static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
        stream->close();
        sink->wait_end();
        delivered += sink->bytes;
    }
    state.counters["rss_growth_kib"] = benchmark::Counter(static_cast<double>(growth_kib),
                                                          benchmark::Counter::kAvgIterations);
    state.counters["delivered_mb"] = benchmark::Counter(static_cast<double>(delivered) / 1e6,
                                                        benchmark::Counter::kAvgIterations);
    runtime->shutdown();
}
BENCHMARK(BM_PaneStreamSlowSubscriber)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
