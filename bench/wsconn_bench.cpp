// WebSocket connection throughput over loopback TCP: ws_send_message from one and from two
// sending tasks against bare write_all calls of the same chunks on the same kind of stream,
// and the decoder's unmasking of client frames. A reader thread drains the socket.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/taskguard.h"
#include "net/tlsserver.h"
#include "net/wsconn.h"
#include "runtime/runtime.h"

namespace {

using asio::ip::tcp;
using namespace vesk;

constexpr std::size_t kBytesPerRound = 64 * 1024 * 1024;

// A loopback connection whose far end is drained by a thread until the stream ends.
struct Drained {
    explicit Drained(Runtime& rt) {
        tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket far(ctx);
        far.connect(acceptor.local_endpoint());
        tcp::socket near(asio::make_strand(rt.executor()));
        acceptor.accept(near);
        stream = plain_tcp_stream(std::move(near));
        drain = std::thread([s = std::move(far), this]() mutable {
            std::vector<char> buf(256 * 1024);
            for (;;) {
                asio::error_code ec;
                const std::size_t n = s.read_some(asio::buffer(buf), ec);
                received += n;
                if (ec) return;
            }
        });
    }
    ~Drained() {
        stream->close();
        drain.join();
    }
    asio::io_context ctx;
    ByteStreamPtr stream;
    std::atomic<std::size_t> received{0};
    std::thread drain;
};

std::unique_ptr<Runtime> runtime() {
    auto built = Runtime::build(RuntimeOptions{2});
    return built.ok() ? built.release_value() : nullptr;
}

// Bytes per second, and the process's CPU time (every thread, the drain included) per MiB.
void report_cpu(benchmark::State& state, std::clock_t cpu_start) {
    const double cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const double mib = static_cast<double>(state.iterations() * kBytesPerRound) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerRound));
    state.counters["cpu_us_per_MiB"] = cpu_seconds * 1e6 / mib;
}

awaitable<void> send_round(WsConnectionPtr conn, std::size_t chunk, std::size_t total) {
    const std::string payload(chunk, 'o');
    for (std::size_t sent = 0; sent < total; sent += chunk) {
        auto op = ws_send_message(conn, payload, kWsOpBinary);
        auto r = co_await std::move(op);
        if (!r) co_return;
    }
}

awaitable<void> bare_round(ByteStreamPtr stream, std::size_t chunk, std::size_t total) {
    const std::string payload(chunk, 'o');
    for (std::size_t sent = 0; sent < total; sent += chunk) {
        auto op = stream->write_all(payload);
        auto r = co_await std::move(op);
        if (!r) co_return;
    }
}

void BM_WsSendMessage(benchmark::State& state) {
    auto rt = runtime();
    Drained pair(*rt);
    auto conn = make_ws_connection(pair.stream, {}, WsRole::server);
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const auto senders = static_cast<std::size_t>(state.range(1));
    // Senders on strands of their own, or (third argument 1) on a strand inside the
    // connection's, as a task spawned on conn->executor() runs.
    const bool inside = state.range(2) != 0;
    const std::clock_t cpu_start = std::clock();
    for (auto _ : state) {
        std::vector<std::future<void>> running;
        for (std::size_t i = 0; i < senders; ++i) {
            Executor ex = inside ? Executor(asio::make_strand(conn->executor())) : Executor(asio::make_strand(rt->executor()));
            running.push_back(asio::co_spawn(ex,
                                             send_round(conn, chunk, kBytesPerRound / senders),
                                             asio::use_future));
        }
        for (auto& f : running) f.get();
    }
    report_cpu(state, cpu_start);
}
BENCHMARK(BM_WsSendMessage)->Args({4096, 1, 0})->Args({16384, 1, 0})->Args({65536, 1, 0})->Args({16384, 2, 0})
    ->Args({4096, 1, 1})->Args({16384, 1, 1})->Args({65536, 1, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareWriteAll(benchmark::State& state) {
    auto rt = runtime();
    Drained pair(*rt);
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const std::clock_t cpu_start = std::clock();
    for (auto _ : state) {
        asio::co_spawn(pair.stream->executor(), bare_round(pair.stream, chunk, kBytesPerRound),
                       asio::use_future)
            .get();
    }
    report_cpu(state, cpu_start);
}
BENCHMARK(BM_BareWriteAll)->Arg(4096)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

awaitable<void> echo_server(WsConnectionPtr conn) {
    for (;;) {
        auto op = ws_recv_message(conn);
        WsRecvResult r = co_await std::move(op);
        auto* m = std::get_if<WsMessage>(&r);
        if (!m) co_return;
        auto back = ws_send_message(conn, std::move(m->payload), m->opcode);
        auto sent = co_await std::move(back);
        if (!sent) co_return;
    }
}

awaitable<void> round_trips(WsConnectionPtr client, int count) {
    for (int i = 0; i < count; ++i) {
        auto op = ws_send_message(client, "x", kWsOpBinary);
        auto sent = co_await std::move(op);
        if (!sent) co_return;
        auto recv = ws_recv_message(client);
        auto got = co_await std::move(recv);
        if (!std::holds_alternative<WsMessage>(got)) co_return;
    }
}

// One byte from a client-role connection to a server-role one and back, over loopback TCP:
// the time of one round trip (reader and writer hand-offs on both sides).
void BM_OneByteRoundTrip(benchmark::State& state) {
    auto rt = runtime();
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client_socket(asio::make_strand(rt->executor()));
    client_socket.connect(acceptor.local_endpoint());
    client_socket.set_option(tcp::no_delay(true));
    tcp::socket server_socket(asio::make_strand(rt->executor()));
    acceptor.accept(server_socket);
    server_socket.set_option(tcp::no_delay(true));
    auto client = make_ws_connection(plain_tcp_stream(std::move(client_socket)), {}, WsRole::client);
    auto server = make_ws_connection(plain_tcp_stream(std::move(server_socket)), {}, WsRole::server);
    auto echo = spawn_on(server->executor(), echo_server(server));
    constexpr int kTrips = 1000;
    for (auto _ : state) {
        asio::co_spawn(client->executor(), round_trips(client, kTrips), asio::use_future).get();
    }
    state.SetItemsProcessed(state.iterations() * kTrips);
    state.counters["us_per_trip"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kTrips), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OneByteRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeMaskedFrames(benchmark::State& state) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const WsMaskKey key{1, 2, 3, 4};
    std::string wire;
    for (int i = 0; i < 64; ++i) wire += encode_ws_frame(std::string(chunk, 'i'), kWsOpBinary, &key, true);
    for (auto _ : state) {
        WsFrameDecoder decoder(WsRole::server);
        decoder.feed(wire);
        for (;;) {
            auto event = decoder.next();
            if (event.kind != WsFrameEvent::Kind::message) break;
            benchmark::DoNotOptimize(event.message.payload.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeMaskedFrames)->Arg(128)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
