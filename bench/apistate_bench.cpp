// Cost of GET /api/state to the gateway itself. Each request goes through dispatch_api_request
// on one kept-alive loopback connection, with the fake tavro answering `session list --json`
// and `agent list` (two child processes per request). The peer runs the same two tavro
// commands one after the other straight from a plain thread (spawn, read both pipes to their
// ends, reap), right after each request, so both see the same machine. Figures:
//  - gateway_cpu_us_per_request: the CPU time of the gateway's threads (this process without
//    the children and without the benchmark's own thread, which is the client and the peer);
//  - tavro_alone_cpu_us_per_request: the peer thread's CPU time, that is what starting,
//    reading and reaping the two tavro processes costs done the plain way;
//  - gateway_own_cpu_us_per_request: the difference, the gateway's own CPU time with the tavro
//    processes excluded;
//  - gateway_added_us_per_request: the request's wall time less the peer's, the latency the
//    gateway adds, as the median over the requests (python's own start-up varies by
//    milliseconds from run to run; the median holds still).
// A run without tavro (no children at all) gives the gateway's bare time per request.
// Goal: under 1 ms of gateway time per request, the tavro processes excluded.
#include <stdlib.h>
#include <sys/resource.h>

#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/dispatch.h"
#include "api/state.h"
#include "gateway/serverstate.h"
#include "net/httpparse.h"
#include "net/tlsserver.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "state/hostcontext.h"
#include "state/state.h"

namespace vesk {
namespace {

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU time of every thread of this process but the calling one (the client).
double gateway_cpu_seconds() { return cpu_seconds(RUSAGE_SELF) - cpu_seconds(RUSAGE_THREAD); }

// The two tavro commands of a state request, run one after the other from this thread, each
// read to its end and reaped: the peer the gateway is measured against.
void run_tavro_directly(const std::string& tavro) {
    for (std::vector<std::string> args : {std::vector<std::string>{"session", "list", "--json"},
                                          std::vector<std::string>{"agent", "list"}}) {
        platform::ChildOptions options;
        options.program = tavro;
        options.args = std::move(args);
        auto child = platform::ChildProcess::spawn(options);
        if (!child) std::abort();
        auto output = child->wait_with_output_blocking(std::chrono::seconds(10), 1 << 20);
        if (!output || !output->status.success()) std::abort();
    }
}

// A gateway state in a private folder, a runtime, and one loopback connection whose server
// side the dispatcher writes to.
class StateBench {
public:
    explicit StateBench(std::optional<std::string> tavro) {
        std::string dir = (std::filesystem::temp_directory_path() / "vesk-apistate-bench-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        dir_ = dir;
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
        ::unsetenv("FAKE_TAVRO_SCENARIO");
        ::unsetenv("FAKE_TAVRO_LOG");
        auto opened = open_state(dir_ / "state.json");
        if (!opened) std::abort();
        auto store = std::make_shared<SharedStateStore>(opened.release_value());
        ServerOptions options;
        options.bind = "127.0.0.1";
        state_ = std::make_shared<ServerState>(options, store, TavroLocator::with_path(std::move(tavro)));
        // VESK_BENCH_WORKERS: worker threads (default one per processor, as `serve` runs).
        const char* workers = std::getenv("VESK_BENCH_WORKERS");
        auto built = Runtime::build(RuntimeOptions{workers ? static_cast<unsigned>(std::atoi(workers)) : 0u});
        if (!built) std::abort();
        rt_ = built.release_value();

        using asio::ip::tcp;
        tcp::acceptor acceptor(rt_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client_ = std::make_unique<tcp::socket>(rt_->executor());
        client_->connect(acceptor.local_endpoint());
        tcp::socket server(asio::make_strand(rt_->executor()));
        acceptor.accept(server);
        stream_ = plain_tcp_stream(std::move(server));
        request_.method = "GET";
        request_.target = request_.path = "/api/state";
    }
    ~StateBench() {
        stream_->close();
        rt_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // One request: the dispatch on the connection's strand, the answer read whole.
    std::size_t request() {
        auto run = [](ServerStatePtr state, const HttpRequest* request, ByteStream* stream,
                      const Json* device) -> awaitable<ApiOutcome> {
            auto op = dispatch_api_request(std::move(state), *request, *stream, *device);
            ApiOutcome outcome = co_await std::move(op);
            co_return outcome;
        };
        auto done = asio::co_spawn(stream_->executor(), run(state_, &request_, stream_.get(), &device_),
                                   asio::use_future);
        std::string bytes;
        std::size_t wanted = std::string::npos;
        char buffer[16384];
        while (bytes.size() < wanted) {
            asio::error_code ec;
            const std::size_t got = client_->read_some(asio::buffer(buffer), ec);
            if (ec) std::abort();
            bytes.append(buffer, got);
            const auto end = bytes.find("\r\n\r\n");
            if (wanted == std::string::npos && end != std::string::npos) {
                const auto length = bytes.find("Content-Length: ");
                if (length == std::string::npos) std::abort();
                wanted = end + 4 + std::stoul(bytes.substr(length + 16));
            }
        }
        if (!std::holds_alternative<ApiAnswered>(done.get())) std::abort();
        return bytes.size();
    }

    // `count` state answers made one after another in one task: the handler alone, without
    // the connection and the hand-over between threads.
    void handler_only(std::int64_t count) {
        auto loop = [](ServerStatePtr state, const Json* device, std::int64_t count) -> awaitable<void> {
            for (std::int64_t i = 0; i < count; ++i) {
                auto op = api_state(state, *device);
                Json answer = co_await std::move(op);
                benchmark::DoNotOptimize(answer);
            }
        };
        rt_->block_on(loop(state_, &device_, count));
    }

private:
    std::filesystem::path dir_;
    ServerStatePtr state_;
    std::unique_ptr<Runtime> rt_;
    std::unique_ptr<asio::ip::tcp::socket> client_;
    ByteStreamPtr stream_;
    HttpRequest request_;
    const Json device_ = Json::parse(R"({"id": "bench", "name": "phone"})");
};

void run_requests(benchmark::State& bench, const std::optional<std::string>& tavro) {
    StateBench gateway(tavro);
    gateway.request();  // warm up
    std::size_t bytes = 0;
    std::int64_t requests = 0;
    double wall = 0;
    double peer_wall = 0;
    double peer_cpu = 0;
    double peer_gateway_cpu = 0;  // what the gateway's threads use while the peer runs
    std::vector<double> added;
    const double cpu_from = gateway_cpu_seconds();
    for (auto _ : bench) {
        const auto from = std::chrono::steady_clock::now();
        bytes += gateway.request();
        const double request_wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        wall += request_wall;
        ++requests;
        if (tavro) {
            // Interleaved, so both see the same machine; not part of the gateway's CPU time.
            bench.PauseTiming();
            const double paused_cpu = gateway_cpu_seconds();
            const double own_from = cpu_seconds(RUSAGE_THREAD);
            const auto peer_from = std::chrono::steady_clock::now();
            run_tavro_directly(*tavro);
            const double alone = std::chrono::duration<double>(std::chrono::steady_clock::now() - peer_from).count();
            peer_cpu += cpu_seconds(RUSAGE_THREAD) - own_from;
            peer_wall += alone;
            added.push_back(request_wall - alone);
            peer_gateway_cpu += gateway_cpu_seconds() - paused_cpu;
            bench.ResumeTiming();
        }
    }
    const double n = static_cast<double>(requests);
    const double cpu = gateway_cpu_seconds() - cpu_from - peer_gateway_cpu;
    bench.counters["gateway_cpu_us_per_request"] = cpu / n * 1e6;
    bench.counters["wall_us_per_request"] = wall / n * 1e6;
    if (tavro) {
        bench.counters["tavro_alone_cpu_us_per_request"] = peer_cpu / n * 1e6;
        bench.counters["gateway_own_cpu_us_per_request"] = (cpu - peer_cpu) / n * 1e6;
        bench.counters["tavro_alone_us_per_request"] = peer_wall / n * 1e6;
        std::nth_element(added.begin(), added.begin() + added.size() / 2, added.end());
        bench.counters["gateway_added_us_per_request"] = added[added.size() / 2] * 1e6;
    }
    bench.counters["answer_bytes"] = static_cast<double>(bytes) / n;
}

// VESK_BENCH_TAVRO names another stand-in (a compiled one shows the runner without python's
// start-up).
void BM_StateWithFakeTavro(benchmark::State& bench) {
    const char* other = std::getenv("VESK_BENCH_TAVRO");
    run_requests(bench, other ? std::string(other) : std::string(VESK_SOURCE_DIR) + "/tests/fakes/tavro");
}
BENCHMARK(BM_StateWithFakeTavro)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(8.0);

void BM_StateWithoutTavro(benchmark::State& bench) { run_requests(bench, std::nullopt); }
BENCHMARK(BM_StateWithoutTavro)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StateHandlerWithoutTavro(benchmark::State& bench) {
    StateBench gateway(std::nullopt);
    for (auto _ : bench) gateway.handler_only(1);
}
BENCHMARK(BM_StateHandlerWithoutTavro)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
