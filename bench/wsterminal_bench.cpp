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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kRequiredRatio = 0.80;
constexpr double kMaxGatewayCores = 1.0;
constexpr int kEchoSamples = 2000;
constexpr double kEchoMedianLimitMs = 1.0;
constexpr double kEchoP99LimitMs = 3.0;
constexpr int kShells = 100;
constexpr double kShellsRssLimitMb = 100.0;
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kReadLimit = std::chrono::seconds(120);

void die(const std::string& why) {
    std::fprintf(stderr, "wsterminal_bench: %s\n", why.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- The gateway process ----

struct ProcStat {
    double cpu_seconds = 0;
    double rss_mb = 0;
};

ProcStat proc_stat(int pid) {
    ProcStat s;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string x; fields >> x;) f.push_back(x);
        // After the name: state is field 3, utime 14 and stime 15 (1-based, whole line).
        if (f.size() > 13) s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ::sysconf(_SC_CLK_TCK);
    }
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) s.rss_mb = std::stod(line.substr(6)) / 1024.0;
    }
    return s;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

int spawn(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const fs::path& out, const fs::path& err) {
    const int pid = vesk::bench::spawn_with_output_files(program, args, env, out, err);
    if (pid < 0) die("cannot start " + program);
    return pid;
}

// ---- A TLS WebSocket client ----

class TlsWs {
public:
    TlsWs(std::uint16_t port, SSL_CTX* ctx) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) die("TLS handshake failed");
    }
    ~TlsWs() {
        SSL_free(ssl_);
        ::close(fd_);
    }
    TlsWs(const TlsWs&) = delete;
    TlsWs& operator=(const TlsWs&) = delete;

    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) die("TLS write failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Appends what arrives to the buffer; false at the end of the stream.
    bool fill() {
        if (buffer_.size() - end_ < kReadBytes) {
            buffer_.erase(0, begin_);
            end_ -= begin_;
            begin_ = 0;
            if (buffer_.size() - end_ < kReadBytes) buffer_.resize(end_ + kReadBytes);
        }
        const int n = SSL_read(ssl_, buffer_.data() + end_, static_cast<int>(buffer_.size() - end_));
        if (n <= 0) return false;
        end_ += static_cast<std::size_t>(n);
        return true;
    }

    // An HTTP answer's head and body (by Content-Length); for the upgrade, the head alone.
    std::pair<std::string, std::string> http(const std::string& request, bool upgrade) {
        write_all(request);
        for (;;) {
            const std::string_view have(buffer_.data() + begin_, end_ - begin_);
            const auto at = have.find("\r\n\r\n");
            if (at != std::string_view::npos) {
                std::string head(have.substr(0, at + 4));
                std::size_t length = 0;
                if (!upgrade) {
                    const auto cl = head.find("Content-Length: ");
                    if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
                    if (have.size() < at + 4 + length) {
                        if (!fill()) die("short HTTP answer");
                        continue;
                    }
                }
                std::string body(have.substr(at + 4, length));
                begin_ += at + 4 + length;
                return {head, body};
            }
            if (!fill()) die("no HTTP answer");
        }
    }

    void send_frame(std::string_view payload, std::uint8_t opcode) {
        std::string out;
        out.push_back(static_cast<char>(0x80 | opcode));
        const std::size_t n = payload.size();
        if (n < 126) {
            out.push_back(static_cast<char>(0x80 | n));
        } else {
            out.push_back(static_cast<char>(0x80 | 126));
            out.push_back(static_cast<char>(n >> 8));
            out.push_back(static_cast<char>(n & 0xff));
        }
        const char key[4] = {0x12, 0x34, 0x56, 0x78};
        out.append(key, 4);
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
        write_all(out);
    }

    struct Frame {
        std::uint8_t opcode = 0;
        std::string_view payload;  // valid until the next read
    };
    // The next frame (the server never masks).
    std::optional<Frame> read_frame() {
        for (;;) {
            const std::size_t have = end_ - begin_;
            const char* p = buffer_.data() + begin_;
            if (have >= 2) {
                std::size_t at = 2;
                std::uint64_t n = static_cast<unsigned char>(p[1]) & 0x7f;
                if (n == 126 && have >= 4) {
                    n = (static_cast<unsigned char>(p[2]) << 8) | static_cast<unsigned char>(p[3]);
                    at = 4;
                } else if (n == 127 && have >= 10) {
                    n = 0;
                    for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(p[2 + i]);
                    at = 10;
                } else if (n >= 126) {
                    n = ~std::uint64_t(0);
                }
                if (n != ~std::uint64_t(0) && have >= at + n) {
                    Frame f{static_cast<std::uint8_t>(static_cast<unsigned char>(p[0]) & 0x0f),
                            std::string_view(p + at, n)};
                    begin_ += at + n;
                    return f;
                }
            }
            if (!fill()) return std::nullopt;
        }
    }

private:
    static constexpr std::size_t kReadBytes = 256 * 1024;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class Gateway {
public:
    static Gateway& get() {
        static Gateway gateway;
        return gateway;
    }
    ~Gateway() {
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        SSL_CTX_free(ctx_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    int pid() const { return pid_; }

    std::unique_ptr<TlsWs> terminal(const std::string& query) {
        auto ws = std::make_unique<TlsWs>(port_, ctx_);
        auto [head, body] = ws->http("GET /ws?" + query + "&token=" + token_ +
                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                         "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                                     true);
        if (head.rfind("HTTP/1.1 101 ", 0) != 0) die("upgrade refused: " + head);
        return ws;
    }

private:
    Gateway() {
        char pattern[] = "/tmp/vesk-wsterminal-bench-XXXXXX";
        if (!::mkdtemp(pattern)) die("mkdtemp failed");
        dir_ = pattern;
        fs::create_directories(dir_ / "home");
        env_ = {{"HOME", (dir_ / "home").string()},
                {"XDG_CONFIG_HOME", (dir_ / "home" / "cfg").string()},
                {"PATH", "/usr/bin:/bin"},
                {"LANG", "C.UTF-8"},
                {"COMSPEC", "/bin/sh"}};
        std::string vesk = ::getenv("VESK_BENCH_BINARY") ? ::getenv("VESK_BENCH_BINARY")
                                                         : (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vesk").string();
        port_ = free_port();
        pid_ = spawn(vesk, {"serve", "--host", "127.0.0.1", "--port", std::to_string(port_)}, env_,
                     dir_ / "serve.out", dir_ / "serve.err");
        const auto until = Clock::now() + kStartLimit;
        while (read_file(dir_ / "serve.out").find("vesk listening on ") == std::string::npos) {
            if (Clock::now() > until) die("the gateway did not start: " + read_file(dir_ / "serve.err"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);

        const int pair = spawn(vesk, {"pair"}, env_, dir_ / "pair.out", dir_ / "pair.err");
        int status = 0;
        ::waitpid(pair, &status, 0);
        std::string code;
        std::istringstream lines(read_file(dir_ / "pair.out"));
        for (std::string line; std::getline(lines, line);) {
            const auto start = line.find_first_not_of(' ');
            if (start == 0 || start == std::string::npos) continue;
            const std::string text = line.substr(start);
            if (text.size() == 9 && text[4] == ' ' && std::isdigit(static_cast<unsigned char>(text[0]))) {
                code = text.substr(0, 4) + text.substr(5);
            }
        }
        if (code.empty()) die("no pairing code: " + read_file(dir_ / "pair.out"));
        TlsWs client(port_, ctx_);
        const std::string body = R"({"code": ")" + code + R"(", "name": "bench"})";
        auto [head, answer] = client.http("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body,
                                          false);
        token_ = nlohmann::json::parse(answer)["token"].get<std::string>();
    }

    fs::path dir_;
    std::map<std::string, std::string> env_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
    SSL_CTX* ctx_ = nullptr;
    std::string token_;
};

std::size_t g_last_messages = 0;

// Binary output until the first text message; the bytes.
std::size_t read_until_exit(TlsWs& ws) {
    std::size_t bytes = 0;
    g_last_messages = 0;
    for (;;) {
        auto frame = ws.read_frame();
        if (!frame) die("the terminal ended without its exit message");
        if (frame->opcode == 1) return bytes;
        if (frame->opcode == 2) ++g_last_messages;
        if (frame->opcode == 2 || frame->opcode == 0) bytes += frame->payload.size();
    }
}

// Reads binary output until it holds `part`.
void read_until(TlsWs& ws, std::string_view part) {
    std::string seen;
    for (;;) {
        auto frame = ws.read_frame();
        if (!frame || frame->opcode == 1) die("the terminal ended early");
        seen.append(frame->payload);
        if (seen.find(part) != std::string::npos) return;
        if (seen.size() > 4096) seen.erase(0, seen.size() - 64);
    }
}

// ---- The measurements ----

std::size_t bare_reader_run() {
    const vesk::bench::BareRun run = vesk::bench::bare_cat_run(50, 200);
    if (!run.error.empty()) die(run.error);
    return run.bytes;
}

// One cat over /ws: the bytes per second and the gateway's cores meanwhile.
std::pair<double, double> ws_cat_run(Gateway& gateway) {
    auto ws = gateway.terminal("session=shell&cols=200&rows=50");
    const ProcStat before = proc_stat(gateway.pid());
    const auto t0 = Clock::now();
    ws->send_frame(R"({"t":"i","d":"stty -echo; cat )" + vesk::bench::cat_data_file() + R"(; exit\r"})", 1);
    const std::size_t bytes = read_until_exit(*ws);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const ProcStat after = proc_stat(gateway.pid());
    ws->send_frame(std::string("\x03\xe8", 2), 8);
    return {bytes / seconds, (after.cpu_seconds - before.cpu_seconds) / seconds};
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
    Gateway& gateway = Gateway::get();
    auto ws = gateway.terminal("session=shell");
    ws->send_frame(R"({"t":"i","d":"echo re\"\"ady\r"})", 1);
    read_until(*ws, "ready\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> samples;
    for (auto _ : state) {
        samples.clear();
        for (int i = 0; i < kEchoSamples; ++i) {
            const auto t0 = Clock::now();
            ws->send_frame(R"({"t":"i","d":"x"})", 1);
            read_until(*ws, "x");
            samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            // Erased again, so the line never grows.
            ws->send_frame(R"({"t":"i","d":"\u007f"})", 1);
            read_until(*ws, "\b \b");
        }
    }
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p99 = samples[samples.size() * 99 / 100];
    std::fprintf(stderr, "echo over TLS: median %.3f ms, p99 %.3f ms\n", median, p99);
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = p99;
    if (median >= kEchoMedianLimitMs || p99 >= kEchoP99LimitMs) state.SkipWithError("echo too slow");
    ws->send_frame(std::string("\x03\xe8", 2), 8);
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
