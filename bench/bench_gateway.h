// The direct road as the terminal benchmarks drive it: a real `vesk serve` on loopback with
// its own TLS certificate and a paired token, a TLS WebSocket client written here on OpenSSL
// for its terminal socket, and the gateway's CPU time and resident memory from /proc.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_child.h"

namespace vesk::bench {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

inline constexpr auto kStartLimit = std::chrono::seconds(30);

[[noreturn]] inline void die(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- The gateway process ----

struct ProcStat {
    double cpu_seconds = 0;
    double rss_mb = 0;
};

inline ProcStat proc_stat(int pid) {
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

inline std::uint16_t free_port() {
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

inline int spawn(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const fs::path& out, const fs::path& err) {
    const int pid = spawn_with_output_files(program, args, env, out, err);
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
        const auto until = BenchClock::now() + kStartLimit;
        while (read_file(dir_ / "serve.out").find("vesk listening on ") == std::string::npos) {
            if (BenchClock::now() > until) die("the gateway did not start: " + read_file(dir_ / "serve.err"));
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

inline std::size_t g_last_messages = 0;

// Binary output until the first text message; the bytes.
inline std::size_t read_until_exit(TlsWs& ws) {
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
inline void read_until(TlsWs& ws, std::string_view part) {
    std::string seen;
    for (;;) {
        auto frame = ws.read_frame();
        if (!frame || frame->opcode == 1) die("the terminal ended early");
        seen.append(frame->payload);
        if (seen.find(part) != std::string::npos) return;
        if (seen.size() > 4096) seen.erase(0, seen.size() - 64);
    }
}

// One cat over /ws: the bytes per second and the gateway's cores meanwhile.
inline std::pair<double, double> ws_cat_run(Gateway& gateway) {
    auto ws = gateway.terminal("session=shell&cols=200&rows=50");
    const ProcStat before = proc_stat(gateway.pid());
    const auto t0 = BenchClock::now();
    ws->send_frame(R"({"t":"i","d":"stty -echo; cat )" + cat_data_file() + R"(; exit\r"})", 1);
    const std::size_t bytes = read_until_exit(*ws);
    const double seconds = std::chrono::duration<double>(BenchClock::now() - t0).count();
    const ProcStat after = proc_stat(gateway.pid());
    ws->send_frame(std::string("\x03\xe8", 2), 8);
    return {bytes / seconds, (after.cpu_seconds - before.cpu_seconds) / seconds};
}

// `samples` typed bytes on a shell terminal, each erased again so the line never grows: the
// milliseconds from each one sent to its echo read.
inline std::vector<double> ws_echo_samples(Gateway& gateway, int samples) {
    auto ws = gateway.terminal("session=shell");
    ws->send_frame(R"({"t":"i","d":"echo re\"\"ady\r"})", 1);
    read_until(*ws, "ready\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> out;
    for (int i = 0; i < samples; ++i) {
        const auto t0 = BenchClock::now();
        ws->send_frame(R"({"t":"i","d":"x"})", 1);
        read_until(*ws, "x");
        out.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
        ws->send_frame(R"({"t":"i","d":"\u007f"})", 1);
        read_until(*ws, "\b \b");
    }
    ws->send_frame(std::string("\x03\xe8", 2), 8);
    return out;
}

}  // namespace vesk::bench
