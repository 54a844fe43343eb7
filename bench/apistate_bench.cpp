// Cost of GET /api/state to the gateway itself. Each request goes through dispatch_api_request
// on one kept-alive loopback connection, with the fake tavro answering `session list --json`
// and `agent list` (two child processes per request). The tavro children's own time is left
// out by counting the CPU time of this process only (getrusage RUSAGE_SELF: every gateway
// thread, plus the small client read, without the children); wall time per request is shown
// beside it. A second run without tavro (no children at all) gives the gateway's wall time per
// request directly. Goal: under 1 ms of gateway time per request.
#include <stdlib.h>
#include <sys/resource.h>

#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "apidispatch.h"
#include "apistate.h"
#include "hostcontext.h"
#include "httpparse.h"
#include "runtime.h"
#include "serverstate.h"
#include "state.h"
#include "tlsserver.h"

namespace vesk {
namespace {

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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

void run_requests(benchmark::State& bench, std::optional<std::string> tavro) {
    StateBench gateway(std::move(tavro));
    gateway.request();  // warm up
    std::size_t bytes = 0;
    std::int64_t requests = 0;
    const double cpu_from = process_cpu_seconds();
    const auto wall_from = std::chrono::steady_clock::now();
    for (auto _ : bench) {
        bytes += gateway.request();
        ++requests;
    }
    const double cpu = process_cpu_seconds() - cpu_from;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_from).count();
    bench.counters["gateway_cpu_us_per_request"] = cpu / static_cast<double>(requests) * 1e6;
    bench.counters["wall_us_per_request"] = wall / static_cast<double>(requests) * 1e6;
    bench.counters["answer_bytes"] = static_cast<double>(bytes) / static_cast<double>(requests);
}

// VESK_BENCH_TAVRO names another stand-in (a compiled one shows the runner without python's
// start-up).
void BM_StateWithFakeTavro(benchmark::State& bench) {
    const char* other = std::getenv("VESK_BENCH_TAVRO");
    run_requests(bench, other ? std::string(other) : std::string(VESK_SOURCE_DIR) + "/tests/fakes/tavro");
}
BENCHMARK(BM_StateWithFakeTavro)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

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
