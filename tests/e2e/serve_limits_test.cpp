// The HTTP limits of a running `vesk serve`, shown with raw loopback sockets (plain HTTP on
// 127.0.0.1, and TLS where the handshake matters): head size, refused heads and bodies, the
// WebSocket upgrade checks, the connection cap (also while TLS handshakes are in progress)
// and the idle and slow-body time limits. The timer tests wait for real; each is its own test
// so they run side by side.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/pairing.h"
#include "support/proc.h"
#include "support/serve_fixture.h"
#include "support/serve_process.h"
#include "support/strings.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::RawConnection;

constexpr std::size_t kHeadLimit = 16384;
constexpr std::size_t kBodyLimit = 1048576;
constexpr std::size_t kCap = 128;

// "GET / HTTP/1.1" with one filler header, `size` bytes in all, terminator included.
std::string head_of_size(std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
}

class ServeLimits : public support::ServeFixture<> {
protected:
    ServeLimits() : ServeFixture("vesk-limits") {}
    void start(std::vector<std::string> extra = {"--insecure"}) { ServeFixture::start(std::move(extra)); }
    // Sends `bytes` on a new connection; what came back before the gateway closed it.
    RawConnection::Received exchange(const std::string& bytes,
                                     std::chrono::milliseconds limit = 10s) {
        RawConnection conn = connect();
        conn.send(bytes);
        return conn.read_until_closed(limit);
    }
};

TEST_F(ServeLimits, AHeadOfTheLimitIsAnsweredAndOneByteMoreClosesWithNothingSent) {
    start();
    {
        RawConnection conn = connect();
        conn.send(head_of_size(kHeadLimit));
        const auto got = conn.read_until_count("\r\n\r\n", 1, 10s);
        EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << got.bytes.substr(0, 100);
    }
    const auto over = exchange(head_of_size(kHeadLimit + 1));
    EXPECT_TRUE(over.closed);
    EXPECT_EQ(over.bytes, "");
    // Without a terminator the head stops being read just past the limit.
    const auto endless = exchange("GET / HTTP/1.1\r\nX: " + std::string(40000, 'a'));
    EXPECT_TRUE(endless.closed);
    EXPECT_EQ(endless.bytes, "");
}

TEST_F(ServeLimits, AHeadInPiecesWithItsTerminatorSplitIsRecognised) {
    start();
    RawConnection conn = connect();
    const std::string head = "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    conn.send(head.substr(0, head.size() - 3));
    std::this_thread::sleep_for(100ms);
    conn.send(head.substr(head.size() - 3, 2));
    std::this_thread::sleep_for(100ms);
    conn.send(head.substr(head.size() - 1));
    const auto got = conn.read_until_count("\r\n\r\n", 1, 10s);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << got.bytes;
    EXPECT_FALSE(got.closed);
}

TEST_F(ServeLimits, RefusedHeadsAndBodiesCloseTheConnectionWithoutAnAnswer) {
    start();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"body over the limit",
         "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n"},
        {"transfer-encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"transfer-encoding in any case", "GET / HTTP/1.1\r\ntransfer-ENCODING: identity\r\n\r\n"},
        {"folded header", "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n"},
        {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n"},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nab"},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\na"},
        {"request line alone", "GET\r\n\r\n"},
        {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n"},
        {"unclosed bracket in target", "GET //[::1/ HTTP/1.1\r\n\r\n"},
    };
    for (const auto& [name, bytes] : cases) {
        const auto got = exchange(bytes);
        EXPECT_TRUE(got.closed) << name;
        EXPECT_EQ(got.bytes, "") << name;
    }
    // A bare CR, a bare LF or a NUL inside a header line would let a proxy in front read a
    // second request out of the body the gateway reads here (RFC 9112 section 2.2): the
    // smuggled pair gets no answer at all.
    const std::string hidden = "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
    const std::vector<std::pair<std::string, std::string>> smuggled = {
        {"bare LF", "GET / HTTP/1.1\r\nX: y\n" + length + "\r\n" + hidden},
        {"bare CR", "GET / HTTP/1.1\r\nX: y\r" + length + "\r\n" + hidden},
        {"NUL", "GET / HTTP/1.1\r\nX: y" + std::string(1, '\0') + "\r\n" + length + "\r\n" + hidden},
    };
    for (const auto& [name, bytes] : smuggled) {
        const auto got = exchange(bytes);
        EXPECT_TRUE(got.closed) << name;
        EXPECT_EQ(got.bytes, "") << name;
    }
    // A body of exactly the limit is read, and the request answered.
    RawConnection conn = connect();
    conn.send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kBodyLimit) + "\r\n\r\n" +
              std::string(kBodyLimit, 'b'));
    const auto got = conn.read_until_count("method not allowed", 1, 20s);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << got.bytes;
}

TEST_F(ServeLimits, ABodyCutShortByThePeerGetsNoAnswer) {
    start();
    RawConnection conn = connect();
    conn.send("POST /api/pair HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345");
    conn.shutdown_send();
    const auto got = conn.read_until_closed(10s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
}

TEST_F(ServeLimits, UpgradeRequestsAreCheckedInOrderAndTheConnectionEndsAfterARefusal) {
    start();
    const std::string token = support::pair_device(VESK_BINARY, home(), serve_->port()).token;
    ASSERT_FALSE(token.empty());
    const std::string port = std::to_string(serve_->port());
    const std::string ws = "Upgrade: WebSocket\r\nConnection: Upgrade\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string request;
        std::string status_line;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET /app.js HTTP/1.1\r\n" + ws + "\r\n", "HTTP/1.1 404 Not Found", "not found"},
        // Whatever the method: the router would have said 405 here.
        {"POST /x HTTP/1.1\r\n" + ws + "\r\n", "HTTP/1.1 404 Not Found", "not found"},
        {"GET /ws?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
             "\r\nOrigin: http://evil.example\r\n" + ws + key + "\r\n",
         "HTTP/1.1 403 Forbidden", "bad origin"},
        // The origin test comes before authentication.
        {"GET /ws HTTP/1.1\r\nHost: h\r\nOrigin: http://evil.example\r\n" + ws + "\r\n",
         "HTTP/1.1 403 Forbidden", "bad origin"},
        {"GET /ws HTTP/1.1\r\n" + ws + key + "\r\n", "HTTP/1.1 401 Unauthorized",
         "unauthorized"},
        {"GET /ws?token=" + token + " HTTP/1.1\r\n" + ws + "\r\n", "HTTP/1.1 400 Bad Request",
         "missing key"},
    };
    for (const auto& c : cases) {
        const auto got = exchange(c.request);
        EXPECT_TRUE(got.bytes.starts_with(c.status_line + "\r\n")) << c.request << got.bytes;
        EXPECT_TRUE(got.bytes.ends_with("\r\n\r\n" + c.body)) << got.bytes;
        EXPECT_NE(got.bytes.find("Content-Type: text/plain; charset=utf-8\r\n"),
                  std::string::npos);
        EXPECT_TRUE(got.closed) << c.request;
    }
    // Every check passed: the request is handed over (or, where this build has no terminal
    // socket, answered as a missing path) and never refused for a check.
    RawConnection conn = connect();
    conn.send("GET /ws?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
              "\r\nOrigin: http://127.0.0.1:" + port + "\r\n" + ws + key + "\r\n");
    const auto got = conn.read_until_count("\r\n\r\n", 1, 10s);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 101 ") ||
                got.bytes.starts_with("HTTP/1.1 404 "))
        << got.bytes;
}

// Held inside a request (a body on its way), the 128 slots cannot be taken by a newcomer;
// idle ones could (serve_hostile_test.cpp).
TEST_F(ServeLimits, The129thConnectionIsClosedUntilOneOfThe128Ends) {
    start();
    std::vector<RawConnection> held;
    for (std::size_t i = 0; i < kCap; ++i) {
        held.push_back(connect());
        // An answered request shows the connection was admitted; it stays open (keep-alive),
        // then starts a request whose body is still to come.
        held.back().send("GET /nope HTTP/1.1\r\n\r\n");
        const auto got = held.back().read_until_count("not found", 1, 10s);
        ASSERT_TRUE(got.bytes.starts_with("HTTP/1.1 404")) << i;
        held.back().send("POST /api/pair HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345");
    }
    std::this_thread::sleep_for(500ms);  // the last heads read
    const auto refused = exchange("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.bytes, "");

    held.pop_back();
    EXPECT_TRUE(support::eventually([&] {
        const auto got = exchange("GET /nope HTTP/1.1\r\n\r\n", 2s);
        return got.bytes.starts_with("HTTP/1.1 404");
    }));
}

// Handshakes in progress hold slots of the cap: 128 silent peers fill it. A real client then
// takes the slot of the one that has waited longest, which is closed with nothing sent; the
// others keep theirs.
TEST_F(ServeLimits, TlsHandshakesInProgressCountTowardTheCapAndGiveWay) {
    start({});
    const fs::path cert = support::config_dir(home()) / "cert.pem";
    std::vector<RawConnection> silent;
    for (std::size_t i = 0; i < kCap; ++i) {
        silent.push_back(connect());
        if (i == 0) std::this_thread::sleep_for(100ms);  // the first one surely waits longest
    }
    // The gateway accepts them all at once; give its accept loop a moment.
    std::this_thread::sleep_for(1s);
    auto handshake = [&] {
        return support::run_to_end("/usr/bin/curl",
                                   {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                    cert.string(), "--max-time", "5", "--resolve",
                                    "localhost:" + std::to_string(serve_->port()) + ":127.0.0.1",
                                    "https://localhost:" + std::to_string(serve_->port()) + "/"},
                                   support::private_home_env(home()), home(), "curl");
    };
    EXPECT_EQ(handshake().out, "200");
    const auto oldest = silent.front().read_until_closed(2s);
    EXPECT_TRUE(oldest.closed);
    EXPECT_EQ(oldest.bytes, "");
    for (std::size_t i = 1; i < silent.size(); ++i) {
        EXPECT_FALSE(silent[i].read_until_closed(1ms).closed) << i;
    }
}

TEST_F(ServeLimits, AcceptErrorsAreLoggedAndTheLoopGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens a pipe to check memory before it trusts a vtable; in a
    // process without a free descriptor that check fails and ends the process.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    // A gateway left with few free descriptors runs out of them while connections queue up.
    // What it holds once listening grows with the processor count (a worker each), so the
    // limit is set from that count while it runs.
    const auto port = support::free_loopback_port();
    support::ChildRun serve(VESK_BINARY, {"serve", "--host", "127.0.0.1", "--insecure", "--port", std::to_string(port)},
                            support::private_home_env(home()), home(), "few-fds");
    ASSERT_TRUE(serve.wait_for_output("vesk listening on ")) << serve.err();
    const fs::path fds = "/proc/" + std::to_string(serve.pid()) + "/fd";
    const auto open_now = std::distance(fs::directory_iterator(fds), fs::directory_iterator());
    const rlimit few{static_cast<rlim_t>(open_now + 8), static_cast<rlim_t>(open_now + 8)};
    ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);
    std::vector<RawConnection> many;
    for (int i = 0; i < 60; ++i) {
        many.emplace_back(port);
        many.back().send("GET /nope HTTP/1.1\r\n\r\n");
    }
    EXPECT_TRUE(serve.wait_for_output("accept error: Too many open files (os error 24)\n", 10000ms))
        << serve.out();
    many.clear();
    EXPECT_TRUE(support::eventually([&] {
        RawConnection conn(port);
        conn.send("GET /nope HTTP/1.1\r\n\r\n");
        return conn.read_until_count("not found", 1, 2s).bytes.starts_with("HTTP/1.1 404");
    }));
    serve.signal(SIGINT);
    EXPECT_EQ(serve.wait_exit(), 0);
}

TEST_F(ServeLimits, AConnectionThatSendsNothingIsClosedAfterTheFirstHeadLimit) {
    start();
    RawConnection conn = connect();
    const auto early = conn.read_until_closed(11s);
    EXPECT_FALSE(early.closed);
    const auto later = conn.read_until_closed(20s);
    EXPECT_TRUE(later.closed);
    EXPECT_EQ(early.bytes + later.bytes, "");
}

TEST_F(ServeLimits, AfterTheTlsHandshakeTheFirstHeadLimitStillHolds) {
    start({});
    support::write_file(home() / "idle.py", R"(
import socket, ssl, sys, time
ctx = ssl.create_default_context(cafile=sys.argv[2])
with socket.create_connection(('127.0.0.1', int(sys.argv[1]))) as raw:
    with ctx.wrap_socket(raw, server_hostname='localhost') as tls:
        tls.settimeout(11)
        try:
            tls.recv(1)
            print('closed early')
        except (socket.timeout, TimeoutError):
            tls.settimeout(25)
            try:
                print('closed' if tls.recv(1) == b'' else 'data')
            except (socket.timeout, TimeoutError):
                print('still open')
            except (ssl.SSLError, OSError):
                print('closed')
)");
    const auto r = support::run_to_end(
        "/usr/bin/python3",
        {(home() / "idle.py").string(), std::to_string(serve_->port()),
         (support::config_dir(home()) / "cert.pem").string()},
        support::private_home_env(home()), home(), "idle");
    EXPECT_EQ(r.out, "closed\n") << r.err;
}

TEST_F(ServeLimits, AnIdleConnectionAfterOneRequestIsClosedAfterTheLaterHeadLimit) {
    start();
    RawConnection conn = connect();
    conn.send("GET /nope HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(conn.read_until_count("not found", 1, 10s).bytes.starts_with("HTTP/1.1 404"));
    // Well past the first-head limit the connection is still there...
    const auto early = conn.read_until_closed(60s);
    EXPECT_FALSE(early.closed);
    EXPECT_EQ(early.bytes, "");
    // ...and it ends without a word once the later-head limit has passed.
    const auto later = conn.read_until_closed(40s);
    EXPECT_TRUE(later.closed);
    EXPECT_EQ(later.bytes, "");
}

TEST_F(ServeLimits, ABodyThatTakesTooLongIsCutOff) {
    start();
    RawConnection conn = connect();
    conn.send("POST /api/pair HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345");
    const auto early = conn.read_until_closed(20s);
    EXPECT_FALSE(early.closed);
    const auto later = conn.read_until_closed(30s);
    EXPECT_TRUE(later.closed);
    EXPECT_EQ(early.bytes + later.bytes, "");
}

}  // namespace
}  // namespace vesk
