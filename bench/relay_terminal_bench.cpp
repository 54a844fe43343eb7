// A relay-paired phone's main terminal end to end: a real `vesk relay run`, the test relay
// (tests/fakes/fake_relay.py) on loopback, and a phone written here on the gateway's own
// WebSocket client and sealed channel (the phone role); beside it, in the same run, the direct
// road's terminal socket over TLS.
//
//   BM_RelayEcho   one typed byte (0x02 in, the shell's echo, 0x02 out) through the relay:
//                  p99 < 9 ms, the 5 ms pacing wait included; the /ws echo measured beside it
//   BM_RelayCat    `cat` of the 200 MB file to a phone that keeps up: the gateway's CPU time
//                  per MB at most twice the /ws road's for the same cat, and its resident
//                  memory flat (at most 16 MiB above its start)
//
// Run from a Release build with -DVESK_BENCH=ON: build/<dir>/bench/relay_terminal_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/controlmessage.h"
#include "bench_child.h"
#include "bench_gateway.h"
#include "net/crypto.h"
#include "relay/channel.h"
#include "relay/relaymsg.h"
#include "relay/session.h"
#include "relay/wsclient.h"
#include "runtime/runtime.h"
#include "state/tokens.h"

namespace {

using namespace vesk::bench;
using Clock = std::chrono::steady_clock;

constexpr int kEchoSamples = 1000;
constexpr double kEchoP99LimitMs = 9.0;
constexpr double kCpuRatioLimit = 2.0;
constexpr double kRssGrowthLimitMb = 16.0;
constexpr const char* kToken = "bench-relay-token";

// The test relay and `vesk relay run` serving one relay device, in a folder of their own.
class RelayRoad {
public:
    static RelayRoad& get() {
        static RelayRoad road;
        return road;
    }
    ~RelayRoad() {
        ::kill(vesk_pid_, SIGINT);
        ::kill(relay_pid_, SIGKILL);
        int status = 0;
        ::waitpid(vesk_pid_, &status, 0);
        ::waitpid(relay_pid_, &status, 0);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    int pid() const { return vesk_pid_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    const std::string& root_key() const { return root_key_; }

private:
    RelayRoad() {
        char pattern[] = "/tmp/vesk-relay-bench-XXXXXX";
        if (!::mkdtemp(pattern)) die("mkdtemp failed");
        dir_ = pattern;
        const fs::path fakes = fs::path(VESK_SOURCE_DIR) / "tests" / "fakes";
        relay_pid_ = spawn("/usr/bin/python3", {(fakes / "fake_relay.py").string(), "--token", kToken},
                           {{"PATH", "/usr/bin:/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}}, dir_ / "relay.out",
                           dir_ / "relay.err");
        const auto until = BenchClock::now() + kStartLimit;
        while (read_file(dir_ / "relay.out").find('\n') == std::string::npos) {
            if (BenchClock::now() > until) die("the test relay did not start: " + read_file(dir_ / "relay.err"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto ports = nlohmann::json::parse(read_file(dir_ / "relay.out").substr(0, read_file(dir_ / "relay.out").find('\n')));
        port_ = ports["port"];
        control_ = ports["control"];
        relay_command(R"({"cmd":"record","on":false})");

        const std::string secret = vesk::random_bytes(32);
        root_key_ = *vesk::channel_root_key(secret);
        fs::create_directories(dir_ / "home" / "cfg" / "tavro-mobile");
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        nlohmann::json state = {
            {"version", 1},
            {"devices", {{{"id", "bench1"}, {"name", "bench"}, {"root_secret", vesk::base64_encode(secret)}, {"kind", "relay"},
                          {"created", now}, {"expires", now + 86400}}}},
            {"pairings", nlohmann::json::array()},
            {"settings", {{"relay_url", url()}, {"relay_token", kToken}, {"public_host", "127.0.0.1"}}}};
        const fs::path state_file = dir_ / "home" / "cfg" / "tavro-mobile" / "state.json";
        std::ofstream(state_file) << state.dump(2);
        // The store refuses a file or folder that others may read.
        fs::permissions(dir_ / "home" / "cfg" / "tavro-mobile", fs::perms::owner_all);
        fs::permissions(state_file, fs::perms::owner_read | fs::perms::owner_write);
        std::string vesk = ::getenv("VESK_BENCH_BINARY") ? ::getenv("VESK_BENCH_BINARY")
                                                         : (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vesk").string();
        vesk_pid_ = spawn(vesk, {"relay", "run"},
                          {{"HOME", (dir_ / "home").string()}, {"XDG_CONFIG_HOME", (dir_ / "home" / "cfg").string()},
                           {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"SHELL", "/bin/sh"}},
                          dir_ / "run.out", dir_ / "run.err");
    }
    void relay_command(const std::string& line) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(control_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("no relay control");
        const std::string out = line + "\n";
        (void)::write(fd, out.data(), out.size());
        char answer[256];
        (void)::read(fd, answer, sizeof answer);
        ::close(fd);
    }

    fs::path dir_;
    int relay_pid_ = -1;
    int vesk_pid_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t control_ = 0;
    std::string root_key_;
};

// The phone side of one relay session, on the gateway's own code.
class Phone {
public:
    explicit Phone(RelayRoad& road) : road_(road) {}

    vesk::awaitable<void> connect() {
        vesk::HeaderList headers{{"Authorization", std::string("Bearer ") + kToken}};
        auto connecting = vesk::ws_connect(road_.url(), std::move(headers), std::chrono::seconds(20));
        auto connected = co_await std::move(connecting);
        if (!std::holds_alternative<vesk::WsConnectionPtr>(connected)) die("the phone could not connect");
        conn_ = std::get<vesk::WsConnectionPtr>(std::move(connected));
        const std::string pair = vesk::pair_id(road_.root_key());
        auto join = vesk::ws_send_text(conn_, R"({"t":"join","role":"phone","pair":")" + pair + "\"}");
        (void)co_await std::move(join);
        // The relay says when the bridge has joined too; then the hello.
        for (;;) {
            auto message = next(vesk::RelayMessage::Kind::peer);
            auto peer = co_await std::move(message);
            if (peer.online) break;
        }
        channel_ = vesk::make_sealed_channel(road_.root_key(), vesk::ChannelRole::phone, vesk::channel_clock(),
                                             vesk::random_bytes(vesk::kHelloBytes));
        auto hello = vesk::ws_send_text(conn_, vesk::relay_message_json("hello", channel_.own_hello));
        (void)co_await std::move(hello);
        auto answer_op = next(vesk::RelayMessage::Kind::hello);
        auto host_hello = co_await std::move(answer_op);
        if (!vesk::derive_direction_keys(channel_, *vesk::py_b64decode(*host_hello.d))) die("bad host hello");
        auto confirmation = vesk::seal_confirmation(channel_);
        auto confirm = vesk::ws_send_text(conn_, vesk::relay_message_json("confirm", *confirmation));
        (void)co_await std::move(confirm);
        auto answer = next(vesk::RelayMessage::Kind::confirm);
        auto host = co_await std::move(answer);
        std::vector<vesk::SealedChannel> mine;
        mine.push_back(std::move(channel_));
        if (!vesk::accept_confirmation(mine, *vesk::py_b64decode(*host.d))) die("the host's confirmation failed");
        channel_ = std::move(mine.front());
    }

    vesk::awaitable<void> send(char kind, std::string body) {
        std::string plain(1, kind);
        plain += body;
        auto sealed = vesk::seal_frame(channel_, plain);
        auto sent = vesk::ws_send_text(conn_, vesk::relay_message_json("f", *sealed));
        (void)co_await std::move(sent);
    }
    vesk::awaitable<void> control(std::string json_text) {
        auto sent = send('\x01', json_text);
        co_await std::move(sent);
    }
    // The next opened plaintexts.
    vesk::awaitable<std::vector<std::string>> plains() {
        auto message = next(vesk::RelayMessage::Kind::frame);
        auto got = co_await std::move(message);
        auto opened = vesk::open_frame(channel_, *vesk::py_b64decode(*got.d));
        if (!opened) die("a frame did not open: " + opened.error().text());
        co_return std::move(*opened);
    }
    // Output of the main terminal until `part` is in it.
    vesk::awaitable<void> read_until(std::string part) {
        std::string seen;
        for (;;) {
            auto op = plains();
            auto got = co_await std::move(op);
            for (const auto& p : got) {
                if (!p.empty() && p[0] == '\x02') seen.append(p, 1);
            }
            if (seen.find(part) != std::string::npos) co_return;
            if (seen.size() > 4096) seen.erase(0, seen.size() - 64);
        }
    }
    // Output bytes until the control message `t`; the bytes.
    vesk::awaitable<std::size_t> bytes_until(std::string t) {
        std::size_t bytes = 0;
        const std::string mark = "\"t\":\"" + t + "\"";
        for (;;) {
            auto op = plains();
            auto got = co_await std::move(op);
            for (const auto& p : got) {
                if (p.empty()) continue;
                if (p[0] == '\x02') bytes += p.size() - 1;
                if (p[0] == '\x01' && p.find(mark) != std::string::npos) co_return bytes;
            }
        }
    }

private:
    // The next relay message of that kind (with a payload, but for "$peer"); others are skipped.
    vesk::awaitable<vesk::RelayMessage> next(vesk::RelayMessage::Kind kind) {
        for (;;) {
            auto receiving = vesk::ws_recv_message(conn_);
            vesk::WsRecvResult received = co_await std::move(receiving);
            auto* message = std::get_if<vesk::WsMessage>(&received);
            if (!message) die("the relay connection ended");
            vesk::RelayMessage read = vesk::read_relay_message(message->payload);
            if (read.kind == kind && (read.d || kind == vesk::RelayMessage::Kind::peer)) co_return read;
        }
    }

    RelayRoad& road_;
    vesk::WsConnectionPtr conn_;
    vesk::SealedChannel channel_;
};

vesk::Runtime& runtime() {
    static std::unique_ptr<vesk::Runtime> rt = [] {
        auto built = vesk::Runtime::build();
        if (!built) die("no runtime");
        return built.release_value();
    }();
    return *rt;
}

Phone& phone() {
    static Phone* p = [] {
        auto* made = new Phone(RelayRoad::get());
        runtime().block_on(made->connect());
        return made;
    }();
    return *p;
}

std::vector<double> relay_echo_samples() {
    Phone& ph = phone();
    return runtime().block_on([](Phone& p) -> vesk::awaitable<std::vector<double>> {
        auto open = p.control(R"({"t":"open","session":"shell"})");
        co_await std::move(open);
        auto typed = p.send('\x02', "echo re\"\"ady\r");
        co_await std::move(typed);
        auto ready = p.read_until("ready\r\n");
        co_await std::move(ready);
        std::vector<double> samples;
        for (int i = 0; i < kEchoSamples; ++i) {
            const auto t0 = Clock::now();
            auto x = p.send('\x02', "x");
            co_await std::move(x);
            auto echoed = p.read_until("x");
            co_await std::move(echoed);
            samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            auto erase = p.send('\x02', "\x7f");
            co_await std::move(erase);
            auto erased = p.read_until("\b \b");
            co_await std::move(erased);
        }
        auto close = p.control(R"({"t":"close"})");
        co_await std::move(close);
        co_return samples;
    }(ph));
}

double percentile(std::vector<double> samples, double share) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(samples.size() * share)];
}

void BM_RelayEcho(benchmark::State& state) {
    for (auto _ : state) {
        const auto relay = relay_echo_samples();
        const auto direct = ws_echo_samples(Gateway::get(), kEchoSamples);
        const double relay_p50 = percentile(relay, 0.5), relay_p99 = percentile(relay, 0.99);
        const double ws_p50 = percentile(direct, 0.5), ws_p99 = percentile(direct, 0.99);
        std::fprintf(stderr, "echo: relay median %.3f ms, p99 %.3f ms; /ws over TLS median %.3f ms, p99 %.3f ms\n",
                     relay_p50, relay_p99, ws_p50, ws_p99);
        state.counters["relay_p50_ms"] = relay_p50;
        state.counters["relay_p99_ms"] = relay_p99;
        state.counters["ws_p50_ms"] = ws_p50;
        state.counters["ws_p99_ms"] = ws_p99;
        if (relay_p99 >= kEchoP99LimitMs) state.SkipWithError("relay echo p99 at 9 ms or more");
    }
}

void BM_RelayCat(benchmark::State& state) {
    const std::string file = cat_data_file();
    RelayRoad& road = RelayRoad::get();
    Phone& ph = phone();
    Gateway& gateway = Gateway::get();
    for (auto _ : state) {
        // The relay road.
        const ProcStat before = proc_stat(road.pid());
        double peak_mb = before.rss_mb;
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done) {
                peak_mb = std::max(peak_mb, proc_stat(road.pid()).rss_mb);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const auto t0 = Clock::now();
        const std::size_t bytes = runtime().block_on([](Phone& p, std::string f) -> vesk::awaitable<std::size_t> {
            auto open = p.control(R"({"t":"open","session":"shell","cols":200,"rows":50})");
            co_await std::move(open);
            auto typed = p.send('\x02', "stty -echo; cat " + f + "; exit\r");
            co_await std::move(typed);
            auto counted = p.bytes_until("exit");
            co_return co_await std::move(counted);
        }(ph, file));
        const double relay_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        done = true;
        sampler.join();
        const ProcStat after = proc_stat(road.pid());
        const double relay_ms_per_mb = 1000 * (after.cpu_seconds - before.cpu_seconds) / (bytes / 1e6);

        // The direct road, the same cat.
        const auto [ws_rate, ws_cores] = ws_cat_run(gateway);
        const double ws_ms_per_mb = 1000 * ws_cores / (ws_rate / 1e6);

        const double ratio = relay_ms_per_mb / ws_ms_per_mb;
        std::fprintf(stderr,
                     "cat 200 MB: relay %.1f MB/s, %.2f ms of CPU per MB, resident %.1f -> at most %.1f MB; "
                     "/ws over TLS %.1f MB/s, %.2f ms of CPU per MB; ratio %.2f\n",
                     bytes / relay_seconds / 1e6, relay_ms_per_mb, before.rss_mb, peak_mb, ws_rate / 1e6, ws_ms_per_mb,
                     ratio);
        state.counters["relay_cpu_ms_per_MB"] = relay_ms_per_mb;
        state.counters["ws_cpu_ms_per_MB"] = ws_ms_per_mb;
        state.counters["ratio"] = ratio;
        state.counters["relay_rss_growth_MB"] = peak_mb - before.rss_mb;
        if (ratio > kCpuRatioLimit) state.SkipWithError("the relay road costs more than twice the CPU per MB");
        if (peak_mb - before.rss_mb > kRssGrowthLimitMb) state.SkipWithError("the relay road's memory grew");
    }
}

BENCHMARK(BM_RelayEcho)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RelayCat)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
