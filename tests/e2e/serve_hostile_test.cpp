// A running `vesk serve` against what a hostile client on raw sockets tries: peers that send
// requests and never read the answers (they give way to real clients at the cap), idle peers that would hold every slot of the
// connection cap, heads that announce large bodies that never come, and a state file saved
// by another process while four API clients make the gateway read it. Each test waits for
// real; they run side by side.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/pairing.h"
#include "support/proc.h"
#include "support/serve_fixture.h"
#include "support/serve_process.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::RawConnection;
using support::resident_bytes;

constexpr std::size_t kCap = 128;
constexpr std::size_t kBytesPerMiB = 1024 * 1024;
// Resident memory the gateway may gain while hostile peers hold it busy.
constexpr std::size_t kMemoryMarginBytes = 20 * kBytesPerMiB;
// The gateway's: a connection whose answer has taken no byte this long gives way at the cap.
constexpr auto kStalledWriterEvictAfter = 5s;
// How long the slow readers are watched (well inside their answers' own 30 s stall limit),
// and how often a real client tries meanwhile.
constexpr auto kHold = 15s;
constexpr auto kTryInterval = 250ms;

// Answers a peer with this receive buffer never reads fill it quickly.
constexpr int kSmallReceiveBuffer = 4096;

// One request on a fresh connection: whether a whole answer came back within `limit`.
bool served(std::uint16_t port, std::chrono::milliseconds limit) {
    RawConnection conn(port);
    if (!conn.connected()) return false;
    conn.send("GET /nope HTTP/1.1\r\n\r\n");
    return conn.read_until_count("not found", 1, limit).bytes.starts_with("HTTP/1.1 404 ");
}

class ServeHostile : public support::ServeFixture<> {
protected:
    ServeHostile() : ServeFixture("vesk-hostile") {}
    void start_plain() { start({"--insecure"}); }
    int gateway() { return serve_->child().pid(); }
};

// 128 peers pipeline forty requests for the largest file each and never read: every slot is
// inside an answer whose write soon takes no more bytes. A newcomer is refused while no such
// stall is 5 s old; from then on a real client takes the slot of the peer whose answer has
// stalled longest, try after try (each closes one of them, long before their answers' own
// 30 s limit).
TEST_F(ServeHostile, SlowReadersGiveWayToRealClientsOnceTheirAnswersStall) {
    start_plain();
    std::string pipelined;
    for (int i = 0; i < 40; ++i) pipelined += "GET /vendor/xterm.js HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<RawConnection> readers;
    for (std::size_t i = 0; i < kCap; ++i) {
        readers.emplace_back(serve_->port(), false, kSmallReceiveBuffer);
        ASSERT_TRUE(readers.back().connected());
        ASSERT_TRUE(readers.back().send(pipelined));
    }
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    // Every slot is busy with an answer that has not stalled for long: a newcomer is closed.
    EXPECT_FALSE(served(serve_->port(), 2s));
    int tries = 0;
    int served_count = 0;
    int refused_later = 0;  // refused after a first client was served
    std::optional<std::chrono::steady_clock::duration> first;
    while (std::chrono::steady_clock::now() - began < kHold) {
        ++tries;
        if (served(serve_->port(), 1s)) {
            ++served_count;
            if (!first) first = std::chrono::steady_clock::now() - began;
        } else if (first) {
            ++refused_later;
        }
        std::this_thread::sleep_for(kTryInterval);
    }
    const auto first_ms = first ? std::chrono::duration_cast<std::chrono::milliseconds>(*first).count() : -1;
    std::printf("slow readers: a real client was served at %d of %d tries in %lld s; the first %lld ms "
                "after they took the cap\n",
                served_count, tries, static_cast<long long>(kHold.count()), static_cast<long long>(first_ms));
    ASSERT_TRUE(first) << "no client served while the slow readers held the cap";
    EXPECT_LE(*first, kStalledWriterEvictAfter + 1s);
    EXPECT_EQ(refused_later, 0);
}

// 128 peers that hold a slot without a complete request head (silent, or a head that never
// ends): a real client takes the slot of the one that has waited longest, again and again,
// each within a second; the cap itself stays at 128.
TEST_F(ServeHostile, IdlePeersGiveTheirSlotsToRealClients) {
    start_plain();
    std::vector<RawConnection> idle;
    for (std::size_t i = 0; i < kCap; ++i) {
        idle.emplace_back(serve_->port());
        ASSERT_TRUE(idle.back().connected());
        if (i % 2 == 1) idle.back().send("GET / HTTP/1.1\r\nX-Slow: ");  // slowloris
    }
    std::this_thread::sleep_for(1s);  // every one of them admitted
    std::vector<RawConnection> clients;
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back(serve_->port());
        ASSERT_TRUE(clients.back().connected());
        clients.back().send("GET /nope HTTP/1.1\r\n\r\n");
        const auto got = clients.back().read_until_count("not found", 1, 1s);
        ASSERT_TRUE(got.bytes.starts_with("HTTP/1.1 404 ")) << "client " << i << ": " << got.bytes;
        // Kept open and idle: it holds its slot like the others.
    }
    // Twenty idle peers made room, each closed with nothing sent; 128 connections remain.
    // (Looked at well before the first-head limit closes the rest.)
    std::this_thread::sleep_for(200ms);
    std::size_t closed = 0;
    for (auto& peer : idle) {
        const auto got = peer.read_until_closed(5ms);
        EXPECT_EQ(got.bytes, "");
        if (got.closed) ++closed;
    }
    EXPECT_EQ(closed, 20u);
}

// 128 heads that announce bodies of 1 MiB which never come: the gateway sets aside memory as
// bytes arrive, not as they are announced.
TEST_F(ServeHostile, AnnouncedBodiesTakeNoMemoryBeforeTheyArrive) {
    start_plain();
    ASSERT_TRUE(served(serve_->port(), 10s));  // warmed up: pools and buffers in place
    const std::size_t before = resident_bytes(gateway());
    std::vector<RawConnection> heads;
    for (std::size_t i = 0; i < kCap; ++i) {
        heads.emplace_back(serve_->port());
        heads.back().send("POST /api/pair HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n");
    }
    std::this_thread::sleep_for(3s);
    const std::size_t during = resident_bytes(gateway());
    std::printf("announced bodies: resident memory %zu KiB before, %zu KiB with %zu heads\n",
                before / 1024, during / 1024, kCap);
    EXPECT_LT(during, before + kMemoryMarginBytes);
}

// A persistent connection that reads whole answers; reconnects when the gateway closes it.
class ApiClient {
public:
    ApiClient(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
    // The status line of the answer, or "" when none came.
    std::string request() {
        if (!conn_ || !conn_->connected()) conn_.emplace(port_);
        const std::string request =
            "GET /api/devices HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
        if (!conn_->send(request)) {
            conn_.reset();
            return "";
        }
        std::string bytes;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!support::whole_http_answer(bytes) && std::chrono::steady_clock::now() < until) {
            pollfd p{conn_->fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[8192];
            const ssize_t n = ::recv(conn_->fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        if (!support::whole_http_answer(bytes)) {
            conn_.reset();
            return "";
        }
        return bytes.substr(0, bytes.find("\r\n"));
    }

private:
    std::uint16_t port_;
    std::string token_;
    std::optional<RawConnection> conn_;
};

// Another process renames a device over and over (each save replaces the state file) while
// four API clients make the gateway read the file for every request: a reading that opened
// the file just before it was replaced reads it again, so every request is answered 200.
TEST_F(ServeHostile, SavesByTheCommandLineNeverFailARequest) {
    start_plain();
    const auto device = support::pair_device(VESK_BINARY, home(), serve_->port());
    ASSERT_FALSE(device.token.empty());
    std::atomic<bool> stop{false};
    std::atomic<int> saves{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; !stop.load(); ++i) {
                const auto run = support::run_to_end(
                    VESK_BINARY, {"devices", "--rename", device.device, "--name", "n" + std::to_string(i)},
                    support::private_home_env(home()), home(), "rename-" + std::to_string(w));
                if (run.status == 0) ++saves;
            }
        });
    }
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::atomic<int> missing{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            ApiClient client(serve_->port(), device.token);
            while (!stop.load()) {
                const std::string status = client.request();
                if (status.empty()) ++missing;
                else if (status != "HTTP/1.1 200 OK") ++wrong;
                else ++answered;
            }
        });
    }
    std::this_thread::sleep_for(30s);
    stop = true;
    for (auto& t : clients) t.join();
    for (auto& t : writers) t.join();
    std::printf("state race: %d answers of 200, %d others, %d missing, beside %d saves\n",
                answered.load(), wrong.load(), missing.load(), saves.load());
    EXPECT_GT(saves.load(), 0);
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    const std::string log = serve_->child().out();
    EXPECT_EQ(log.find("connection error"), std::string::npos) << log;
    EXPECT_EQ(log.find("multiple hard links"), std::string::npos);
}

}  // namespace
}  // namespace vesk
