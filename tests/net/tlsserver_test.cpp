// The TLS server side against clients that did not come from us: a real loopback listener in
// the test hands each accepted socket to tls_accept, and `openssl s_client`, python3's ssl
// module, Asio's TLS client or raw sockets talk to it. Covered: the protocol versions, cipher
// suites, groups and ALPN on the wire; every accepted key-file form and the key-file errors;
// the byte-stream contract (ends of stream, shutdown as a half close, a read and a write in
// flight together); and handshakes that fail, stall or meet a plain HTTP request.
#include "net/tlsserver.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "net/selfsigned.h"
#include "net/writeprogress.h"
#include "runtime/childcmd.h"
#include "runtime/runtime.h"
#include "support/certs.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using support::read_file;
using support::shell_ok;
using support::write_file;

constexpr auto kOutcomeWait = 30s;  // a connection's outcome, handshake included

struct CommandRun {
    int status = -1;
    std::string output;  // standard output and error together
};

CommandRun run(const std::string& command) {
    CommandRun result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    result.status = ::pclose(pipe);
    return result;
}

// What one accepted connection came to.
struct Outcome {
    bool handshake_ok = false;
    std::string error;  // of tls_accept, when the handshake failed
    ErrorKind kind = ErrorKind::Other;
    std::string note;   // what the server's part of the test reports
};

// What the server does with a stream after the handshake; its text becomes Outcome::note.
using Behaviour = std::function<awaitable<std::string>(ByteStreamPtr)>;

// A loopback listener in the test: every accepted socket gets a strand of its own, the
// handshake, then `behaviour`. Outcomes queue up for the test thread.
class TestServer {
public:
    TestServer(Runtime& rt, TlsServerConfigPtr config, Behaviour behaviour)
        : rt_(rt), config_(std::move(config)), behaviour_(std::move(behaviour)) {
        // The listener lives in the accept task, so it goes with the runtime's pending tasks,
        // before the context it is bound to.
        tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port_ = acceptor.local_endpoint().port();
        asio::co_spawn(rt.executor(), accept_loop(std::move(acceptor)), asio::detached);
    }

    unsigned short port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

    std::optional<Outcome> next(std::chrono::seconds limit = kOutcomeWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ready_.wait_for(lock, limit, [&] { return !outcomes_.empty(); })) return std::nullopt;
        Outcome outcome = std::move(outcomes_.front());
        outcomes_.pop_front();
        return outcome;
    }

private:
    awaitable<void> accept_loop(tcp::acceptor acceptor) {
        for (;;) {
            Executor strand = asio::make_strand(rt_.executor());
            asio::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(strand, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> serve(tcp::socket socket) {
        auto handshake = tls_accept(config_, std::move(socket));
        auto accepted = co_await std::move(handshake);
        Outcome outcome;
        if (!accepted) {
            outcome.error = accepted.error().text();
            outcome.kind = accepted.error().kind();
        } else {
            outcome.handshake_ok = true;
            auto part = behaviour_(*accepted);
            outcome.note = co_await std::move(part);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        ready_.notify_all();
    }

    Runtime& rt_;
    TlsServerConfigPtr config_;
    Behaviour behaviour_;
    unsigned short port_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Outcome> outcomes_;
};

// Reads until the stream ends; the bytes, then "|end" for a clean end or "|error: ..." .
awaitable<std::string> read_to_end(ByteStream& stream) {
    std::string got;
    char buffer[4096];
    for (;;) {
        auto op = stream.read_some(buffer, sizeof buffer);
        auto n = co_await std::move(op);
        if (!n) co_return got + "|error: " + n.error().text();
        if (*n == 0) co_return got + "|end";
        got.append(buffer, *n);
    }
}

// Greets, ends the sending side, then reads what the client still sends until its end.
awaitable<std::string> greet(ByteStreamPtr stream) {
    auto hello = stream->write_all("hello from vesk\n");
    auto wrote = co_await std::move(hello);
    if (!wrote) co_return "write failed: " + wrote.error().text();
    auto bye = with_timeout(real_clock(), 5s, stream->shutdown());
    auto ended = co_await std::move(bye);
    if (!ended) co_return "shutdown did not finish";
    if (!*ended) co_return "shutdown failed: " + ended->error().text();
    auto rest = read_to_end(*stream);
    std::string tail = co_await std::move(rest);
    stream->close();
    co_return "shutdown|" + tail;
}

// Reads to the end, then ends its own side with the closing alert.
awaitable<std::string> drain(ByteStreamPtr stream) {
    auto rest = read_to_end(*stream);
    std::string got = co_await std::move(rest);
    auto bye = with_timeout(real_clock(), 5s, stream->shutdown());
    auto ended = co_await std::move(bye);
    stream->close();
    if (!ended || !*ended) co_return got + "|shutdown failed";
    co_return got;
}

constexpr const char* kPythonClient = R"PY(
import json, socket, ssl, struct, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
cafile = sys.argv[3] if len(sys.argv) > 3 else None
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
if cafile:
    ctx.load_verify_locations(cafile)
else:
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2", "http/1.1"])
raw = socket.create_connection(("127.0.0.1", port), timeout=20)
host = sys.argv[4] if len(sys.argv) > 4 else "localhost"
s = ctx.wrap_socket(raw, server_hostname=host, suppress_ragged_eofs=False)
out = {"version": s.version(), "cipher": s.cipher()[0], "alpn": s.selected_alpn_protocol()}
def read_all():
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
if mode == "greeting":
    # The server's bytes, then its closing alert (a missing one raises), then its FIN, while
    # this side still sends.
    out["data"] = read_all().decode()
    s.sendall(b"still talking")
    plain = s.unwrap()
    out["fin"] = plain.recv(1) == b""
elif mode == "close_notify":
    s.sendall(b"ping")
    s.unwrap().close()
elif mode == "stall":
    time.sleep(8)  # reads nothing: the server's writes fill the socket and wait
elif mode == "reset":
    got = 0
    while got < 100000:
        got += len(s.recv(65536))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()  # a reset, without the closing alert
elif mode == "fin":
    s.sendall(b"ping")
    s.shutdown(socket.SHUT_WR)  # a FIN without the closing alert; the TLS layer is dropped
    while socket.socket.recv(s, 65536):
        pass
print(json.dumps(out))
)PY";

class TlsServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        rt_ = support::make_runtime(2);
        ASSERT_TRUE(rt_);
        write_file(dir_ / "client.py", kPythonClient);
        ASSERT_TRUE(support::make_self_signed_cert(ec_cert(), ec_key(), "localhost"));
    }
    void TearDown() override {
        rt_.reset();  // pending server tasks (and the listeners in them) go before the servers
        servers_.clear();
    }

    fs::path ec_cert() const { return dir_ / "ec-cert.pem"; }
    fs::path ec_key() const { return dir_ / "ec-key.pem"; }  // PKCS#8

    // A 2048-bit RSA certificate with its PKCS#1 key.
    void make_rsa(const fs::path& cert, const fs::path& pkcs1_key) {
        const fs::path pkcs8 = dir_ / "rsa-pkcs8.pem";
        ASSERT_TRUE(shell_ok("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                             pkcs8.string() + " -out " + cert.string()));
        ASSERT_TRUE(shell_ok("openssl rsa -traditional -in " + pkcs8.string() + " -out " + pkcs1_key.string()));
        ASSERT_NE(read_file(pkcs1_key).find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    }

    Result<TlsServerConfigPtr> config_from(const fs::path& cert, const fs::path& key) {
        auto chain = read_pem_certificates(cert);
        if (!chain) return chain.release_error();
        return build_tls_server_config(*chain, key);
    }
    TlsServerConfigPtr config_or_fail(const fs::path& cert, const fs::path& key) {
        auto config = config_from(cert, key);
        EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().text());
        return config.ok() ? *config : nullptr;
    }

    TestServer& serve(TlsServerConfigPtr config, Behaviour behaviour = greet) {
        servers_.push_back(std::make_unique<TestServer>(*rt_, std::move(config), std::move(behaviour)));
        return *servers_.back();
    }

    // `openssl s_client` with `options`, standard input empty but the connection kept until
    // the server ends it.
    CommandRun s_client(const TestServer& server, const std::string& options) {
        return run("timeout 20 openssl s_client -connect " + server.address() + " -servername localhost " +
                   options + " -ign_eof </dev/null");
    }

    nlohmann::json python_client(const TestServer& server, const std::string& mode,
                                 const std::string& extra = "") {
        CommandRun r = run("timeout 30 python3 " + (dir_ / "client.py").string() + " " +
                    std::to_string(server.port()) + " " + mode + " " + extra);
        EXPECT_EQ(r.status, 0) << r.output;
        if (r.status != 0) return nlohmann::json::object();
        return nlohmann::json::parse(r.output);
    }

    support::TempDir temp_{"vesk-tlsserver"};
    fs::path dir_ = temp_.path();
    std::unique_ptr<Runtime> rt_;
    std::vector<std::unique_ptr<TestServer>> servers_;
};

TEST_F(TlsServer, SpeaksTls12AndTls13WithoutAlpnAndRefusesTls11) {
    auto& server = serve(config_or_fail(ec_cert(), ec_key()));
    for (const char* version : {"1_2", "1_3"}) {
        SCOPED_TRACE(version);
        CommandRun r = s_client(server, std::string("-tls") + version + " -alpn h2,http/1.1");
        EXPECT_EQ(r.status, 0) << r.output;
        const std::string protocol = std::string("Protocol  : TLSv") + (version[2] == '2' ? "1.2" : "1.3");
        EXPECT_NE(r.output.find(protocol), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("No ALPN negotiated"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("hello from vesk"), std::string::npos) << r.output;
        auto outcome = server.next();
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->handshake_ok) << outcome->error;
        EXPECT_EQ(outcome->note, "shutdown||end");
    }
    // Level 0 lets the client offer TLS 1.1 at all: the refusal must be the server's.
    CommandRun old = s_client(server, "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
    EXPECT_NE(old.status, 0) << old.output;
    auto outcome = server.next();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->handshake_ok);
    EXPECT_NE(outcome->error.find("TLS handshake failed"), std::string::npos) << outcome->error;
}

TEST_F(TlsServer, OffersExactlyTheNineSuitesAndThreeGroups) {
    const fs::path rsa_cert = dir_ / "rsa-cert.pem";
    const fs::path rsa_key = dir_ / "rsa-key.pem";
    make_rsa(rsa_cert, rsa_key);
    auto& ec = serve(config_or_fail(ec_cert(), ec_key()));
    auto& rsa = serve(config_or_fail(rsa_cert, rsa_key));

    struct Case {
        TestServer* server;
        std::string options;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {&ec, "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", true},
        {&ec, "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", true},
        {&ec, "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", true},
        {&ec, "-tls1_3 -ciphersuites TLS_AES_128_CCM_SHA256", false},
        {&ec, "-tls1_3 -ciphersuites TLS_AES_128_CCM_8_SHA256", false},
        {&ec, "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", true},
        {&ec, "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {&ec, "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {&ec, "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", false},
        {&ec, "-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA", false},
        {&ec, "-tls1_2 -cipher ECDHE-ECDSA-AES128-CCM", false},
        {&rsa, "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", true},
        {&rsa, "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
        {&rsa, "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
        {&rsa, "-tls1_2 -cipher AES128-GCM-SHA256", false},     // RSA key exchange
        {&rsa, "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", false},
        {&rsa, "-tls1_3", true},                                // an RSA certificate on TLS 1.3
        {&ec, "-tls1_3 -groups X25519", true},
        {&ec, "-tls1_3 -groups P-256", true},
        {&ec, "-tls1_3 -groups P-384", true},
        {&ec, "-tls1_3 -groups P-521", false},
        {&ec, "-tls1_3 -groups X448", false},
        {&ec, "-tls1_3 -groups ffdhe2048", false},
        // TLS 1.2 ties an ECDSA certificate to the client's groups: these go to the RSA one.
        {&rsa, "-tls1_2 -groups X25519", true},
        {&rsa, "-tls1_2 -groups P-384", true},
        {&rsa, "-tls1_2 -groups P-521", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        CommandRun r = s_client(*c.server, c.options);
        auto outcome = c.server->next();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->handshake_ok, c.accepted) << outcome->error << "\n" << r.output;
        EXPECT_EQ(r.status == 0, c.accepted) << r.output;
    }
}

TEST_F(TlsServer, PythonClientSeesTls13AndNoAlpn) {
    auto& server = serve(config_or_fail(ec_cert(), ec_key()));
    const auto seen = python_client(server, "greeting");
    EXPECT_EQ(seen["version"], "TLSv1.3");
    EXPECT_TRUE(seen["cipher"] == "TLS_AES_256_GCM_SHA384" || seen["cipher"] == "TLS_AES_128_GCM_SHA256" ||
                seen["cipher"] == "TLS_CHACHA20_POLY1305_SHA256")
        << seen;
    EXPECT_TRUE(seen["alpn"].is_null()) << seen;
    EXPECT_EQ(seen["data"], "hello from vesk\n");
    // The closing alert came before the FIN, and the half-closed stream still carried the
    // client's bytes to the server, up to the client's own closing alert.
    EXPECT_EQ(seen["fin"], true);
    auto outcome = server.next();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->note, "shutdown|still talking|end");
}

TEST_F(TlsServer, OwnSelfSignedCertificateVerifiesForEveryNameItCarries) {
    auto made = generate_self_signed_cert("vesk-host.example");
    ASSERT_TRUE(made.ok()) << made.error().text();
    write_file(dir_ / "cert.pem", made->cert_pem);
    write_file(dir_ / "key.pem", made->key_pem);
    auto& server = serve(config_or_fail(dir_ / "cert.pem", dir_ / "key.pem"));
    for (const char* name : {"vesk-host.example", "localhost", "127.0.0.1"}) {
        SCOPED_TRACE(name);
        const auto seen = python_client(server, "greeting", (dir_ / "cert.pem").string() + " " + name);
        EXPECT_EQ(seen["data"], "hello from vesk\n");
        ASSERT_TRUE(server.next());
    }
}

TEST_F(TlsServer, AcceptsEveryPrivateKeyFormAndSkipsOtherSections) {
    const fs::path rsa_cert = dir_ / "rsa-cert.pem";
    const fs::path rsa_key = dir_ / "rsa-key.pem";  // PKCS#1
    make_rsa(rsa_cert, rsa_key);
    const fs::path sec1 = dir_ / "ec-sec1.pem";
    ASSERT_TRUE(shell_ok("openssl ec -in " + ec_key().string() + " -out " + sec1.string()));
    ASSERT_NE(read_file(sec1).find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
    const fs::path pubkey = dir_ / "ec-pub.pem";
    ASSERT_TRUE(shell_ok("openssl pkey -pubout -in " + ec_key().string() + " -out " + pubkey.string()));
    const fs::path params = dir_ / "ec-params.pem";
    ASSERT_TRUE(shell_ok("openssl ecparam -name prime256v1 -out " + params.string()));

    // One file as certificate and key; sections that are not private keys come first.
    const fs::path combined = dir_ / "combined.pem";
    write_file(combined, "leading text is no section\n" + read_file(ec_cert()) + read_file(pubkey) +
                             read_file(params) + read_file(sec1));
    // The first key counts: a matching one ahead of a foreign one.
    const fs::path two_keys = dir_ / "two-keys.pem";
    write_file(two_keys, read_file(ec_key()) + read_file(rsa_key));

    struct Case {
        const char* name;
        fs::path cert;
        fs::path key;
    };
    const Case cases[] = {
        {"PKCS#8", ec_cert(), ec_key()},   {"SEC1", ec_cert(), sec1},
        {"PKCS#1", rsa_cert, rsa_key},     {"certificate and key in one file", combined, combined},
        {"first of two keys", ec_cert(), two_keys},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = config_from(c.cert, c.key);
        ASSERT_TRUE(config.ok()) << config.error().text();
        auto& server = serve(*config);
        CommandRun r = s_client(server, "-tls1_3");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("hello from vesk"), std::string::npos) << r.output;
        auto outcome = server.next();
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->handshake_ok) << outcome->error;
    }
}

TEST_F(TlsServer, KeyFileErrorsNameTheFile) {
    const fs::path missing = dir_ / "missing.pem";
    const fs::path malformed = dir_ / "malformed.pem";
    write_file(malformed, "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n");
    const fs::path foreign = dir_ / "foreign.pem";
    ASSERT_TRUE(support::make_self_signed_cert(dir_ / "other-cert.pem", foreign, "other"));
    const fs::path garbage_key = dir_ / "garbage-key.pem";
    write_file(garbage_key, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");

    struct Case {
        fs::path key;
        std::string expected;  // the whole text, or its start when `prefix_only`
        bool prefix_only;
    };
    const Case cases[] = {
        {ec_cert(), ec_cert().string() + ": no private key found", false},
        {missing, "reading " + missing.string() + ": No such file or directory (os error 2)", false},
        {malformed, malformed.string() + ": malformed PEM section", false},
        {foreign, "cannot use the private key in " + foreign.string() + ": ", true},
        {garbage_key, "cannot use the private key in " + garbage_key.string() + ": ", true},
    };
    auto chain = read_pem_certificates(ec_cert());
    ASSERT_TRUE(chain.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.string());
        auto config = build_tls_server_config(*chain, c.key);
        ASSERT_FALSE(config.ok());
        if (c.prefix_only) {
            EXPECT_EQ(config.error().text().rfind(c.expected, 0), 0u) << config.error().text();
            EXPECT_GT(config.error().text().size(), c.expected.size());  // the library's reason
        } else {
            EXPECT_EQ(config.error().text(), c.expected);
        }
    }
}

TEST_F(TlsServer, StreamEndsOnTheClosingAlertAndOnATruncatedConnection) {
    auto& server = serve(config_or_fail(ec_cert(), ec_key()), drain);
    for (const char* mode : {"close_notify", "fin"}) {
        SCOPED_TRACE(mode);
        python_client(server, mode);
        auto outcome = server.next();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->note, "ping|end");
    }
}

// Asio's TLS client in the test: connects, then writes `bytes` and reads as many side by side.
awaitable<std::string> duplex_client(unsigned short port, std::size_t bytes) {
    auto ex = co_await asio::this_coro::executor;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> tls(ex, ctx);
    co_await tls.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_awaitable);
    co_await tls.async_handshake(asio::ssl::stream_base::client, use_awaitable);
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>('a' + i % 23);
    std::string in(bytes, '\0');
    using namespace asio::experimental::awaitable_operators;
    auto send = asio::async_write(tls, asio::buffer(out), use_awaitable);
    auto receive = asio::async_read(tls, asio::buffer(in), use_awaitable);
    co_await (std::move(send) && std::move(receive));
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < bytes; ++i) wrong += in[i] != static_cast<char>('A' + i % 19);
    co_return "received " + std::to_string(bytes) + ", " + std::to_string(wrong) + " wrong";
}

TEST_F(TlsServer, ReadAndWriteRunSideBySide) {
    // More than the socket buffers of both sides hold: a server that wrote before reading (or
    // the other way round) would stall with the client.
    constexpr std::size_t kBytes = 8 * 1024 * 1024;
    Behaviour duplex = [](ByteStreamPtr stream) -> awaitable<std::string> {
        std::size_t got = 0;
        std::size_t wrong = 0;
        auto reader = [&]() -> awaitable<void> {
            std::vector<char> buffer(64 * 1024);
            while (got < kBytes) {
                auto op = stream->read_some(buffer.data(), buffer.size());
                auto n = co_await std::move(op);
                if (!n || *n == 0) co_return;
                for (std::size_t i = 0; i < *n; ++i) wrong += buffer[i] != static_cast<char>('a' + (got + i) % 23);
                got += *n;
            }
        };
        auto writer = [&]() -> awaitable<void> {
            std::string block(256 * 1024, '\0');
            for (std::size_t sent = 0; sent < kBytes; sent += block.size()) {
                for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('A' + (sent + i) % 19);
                auto op = stream->write_all(block);
                auto wrote = co_await std::move(op);
                if (!wrote) co_return;
            }
        };
        using namespace asio::experimental::awaitable_operators;
        auto both = reader() && writer();
        co_await std::move(both);
        stream->close();
        co_return "read " + std::to_string(got) + ", " + std::to_string(wrong) + " wrong";
    };
    auto& server = serve(config_or_fail(ec_cert(), ec_key()), duplex);
    auto client = asio::co_spawn(asio::make_strand(rt_->executor()), duplex_client(server.port(), kBytes),
                                 asio::use_future);
    ASSERT_EQ(client.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(client.get(), "received 8388608, 0 wrong");
    auto outcome = server.next();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->note, "read 8388608, 0 wrong");
}

TEST_F(TlsServer, CloseEndsAPendingRead) {
    Behaviour close_while_reading = [](ByteStreamPtr stream) -> awaitable<std::string> {
        auto closer = [stream]() -> awaitable<void> {
            co_await sleep_for(real_clock(), 100ms);
            stream->close();
            stream->close();  // a second close changes nothing
        };
        using namespace asio::experimental::awaitable_operators;
        auto both = read_to_end(*stream) && closer();
        std::string got = co_await std::move(both);
        co_return got.rfind("|error: ", 0) == 0 ? "read failed" : got;
    };
    auto& server = serve(config_or_fail(ec_cert(), ec_key()), close_while_reading);
    CommandRun r = s_client(server, "-tls1_3");
    auto outcome = server.next();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->note, "read failed");
}

// Answers every chunk with "echo: " and the chunk, until the stream ends or fails.
awaitable<std::string> echo(ByteStreamPtr stream) {
    char buffer[4096];
    std::string got;
    for (;;) {
        auto op = stream->read_some(buffer, sizeof buffer);
        auto n = co_await std::move(op);
        if (!n) co_return got + "|error";
        if (*n == 0) co_return got + "|end";
        got.append(buffer, *n);
        auto answer = stream->write_all("echo: " + std::string(buffer, *n));
        auto wrote = co_await std::move(answer);
        if (!wrote) co_return got + "|write failed";
    }
}

// The session's own messages in the middle of a stream: a TLS 1.3 key update the client asks
// to be answered, after which the stream goes on; and a TLS 1.2 renegotiation, refused with an
// alert that the reading side sends by itself (no write follows to carry it).
TEST_F(TlsServer, SessionMessagesAmidTheStream) {
    auto& server = serve(config_or_fail(ec_cert(), ec_key()), echo);
    struct Case {
        const char* version;
        const char* command;  // an s_client command letter on a line of its own
        const char* client_sees;
        std::string server_got;
        bool whole;  // server_got is the whole note, not only its start
    };
    const Case cases[] = {
        {"-tls1_3", "K", "echo: second", "first\nsecond\n|end", true},
        // The client gives up on the refusal; how it leaves is its own affair.
        {"-tls1_2", "R", ":no renegotiation:", "first\n|", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The pauses only keep the lines apart, so s_client sees the command alone.
        CommandRun r = run("(printf 'first\\n'; sleep 0.5; printf '" + std::string(c.command) +
                           "\\n'; sleep 0.5; printf 'second\\n'; sleep 0.5) | timeout 20 openssl s_client -connect " +
                           server.address() + " " + c.version);
        EXPECT_NE(r.output.find("echo: first"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.client_sees), std::string::npos) << r.output;
        auto outcome = server.next();
        ASSERT_TRUE(outcome);
        const std::string note = c.whole ? outcome->note : outcome->note.substr(0, c.server_got.size());
        EXPECT_EQ(note, c.server_got) << outcome->note << "\n" << r.output;
    }
}

constexpr const char* kRawClient = R"PY(
import json, socket, sys
port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port), timeout=90)
if mode == "http":
    s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
elif mode == "hangup":
    s.sendall(bytes.fromhex("160301"))  # the start of a record, then nothing more
    s.close()
    print(json.dumps({}))
    sys.exit(0)
got = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    got += chunk
print(json.dumps({"bytes": got.hex(), "http": b"HTTP" in got}))
)PY";

TEST_F(TlsServer, FailedHandshakesEndTheConnectionWithoutAnAnswer) {
    write_file(dir_ / "raw.py", kRawClient);
    auto& server = serve(config_or_fail(ec_cert(), ec_key()));
    {
        CommandRun r = run("timeout 30 python3 " + (dir_ / "raw.py").string() + " " + std::to_string(server.port()) + " http");
        ASSERT_EQ(r.status, 0) << r.output;
        const auto seen = nlohmann::json::parse(r.output);
        EXPECT_EQ(seen["http"], false) << seen;
        // At most the session's own alert record (content type 21), never an HTTP answer.
        const std::string bytes = seen["bytes"];
        EXPECT_TRUE(bytes.empty() || bytes.rfind("15", 0) == 0) << bytes;
        auto outcome = server.next();
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->handshake_ok);
    }
    {
        CommandRun r = run("timeout 30 python3 " + (dir_ / "raw.py").string() + " " + std::to_string(server.port()) + " hangup");
        ASSERT_EQ(r.status, 0) << r.output;
        auto outcome = server.next();
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->handshake_ok);
        EXPECT_EQ(outcome->kind, ErrorKind::UnexpectedEof) << outcome->error;
    }
    // The server goes on with the next connection.
    CommandRun ok = s_client(server, "-tls1_3");
    EXPECT_EQ(ok.status, 0) << ok.output;
    auto outcome = server.next();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->handshake_ok);
}

// The one test that waits out the whole handshake limit.
TEST_F(TlsServer, SilentPeerIsDisconnectedAfterTheHandshakeLimitWithNothingSent) {
    write_file(dir_ / "raw.py", kRawClient);
    auto& server = serve(config_or_fail(ec_cert(), ec_key()));
    CommandRun r = run("timeout 120 python3 " + (dir_ / "raw.py").string() + " " + std::to_string(server.port()) + " silent");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto seen = nlohmann::json::parse(r.output);
    EXPECT_EQ(seen["bytes"], "");
    auto outcome = server.next();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->handshake_ok);
    EXPECT_EQ(outcome->kind, ErrorKind::TimedOut) << outcome->error;
}

// The plain stream over a socket pair made through a loopback listener.
class PlainStream : public ::testing::Test {
protected:
    void SetUp() override {
        rt_ = support::make_runtime(2);
        ASSERT_TRUE(rt_);
    }
    std::unique_ptr<Runtime> rt_;
};

// A loopback pair: the client's socket, and the server's end as the plain stream.
struct PlainPair {
    tcp::socket client;
    ByteStreamPtr stream;
};
awaitable<PlainPair> plain_pair(Executor ex) {
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), use_awaitable);
    Executor strand = asio::make_strand(ex);
    tcp::socket accepted = co_await acceptor.async_accept(strand, use_awaitable);
    co_return PlainPair{std::move(client), plain_tcp_stream(std::move(accepted))};
}

TEST_F(PlainStream, ReadsWritesAndHalfClosesLikeTheSocket) {
    auto body = [](Executor ex) -> awaitable<std::string> {
        auto made = plain_pair(ex);
        auto [client, stream] = co_await std::move(made);
        std::string log;

        co_await asio::async_write(client, asio::buffer(std::string_view("ping")), use_awaitable);
        char buffer[16];
        auto first = stream->read_some(buffer, sizeof buffer);
        auto n = co_await std::move(first);
        log += n ? std::string(buffer, *n) : "read failed";

        auto reply = stream->write_all("pong");
        auto wrote = co_await std::move(reply);
        log += wrote ? "|wrote" : "|write failed";
        auto half = stream->shutdown();
        auto ended = co_await std::move(half);
        log += ended ? "|shutdown" : "|shutdown failed";

        // The client reads the reply and then the end, while its own side stays open.
        std::string got(4, '\0');
        co_await asio::async_read(client, asio::buffer(got), use_awaitable);
        asio::error_code ec;
        co_await client.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
        log += "|client got " + got + (ec == asio::error::eof ? " then end" : " then more");
        co_await asio::async_write(client, asio::buffer(std::string_view("late")), use_awaitable);
        client.shutdown(tcp::socket::shutdown_send);
        auto rest = read_to_end(*stream);
        log += "|server got " + co_await std::move(rest);

        stream->close();
        stream->close();
        auto after = stream->read_some(buffer, sizeof buffer);
        auto closed = co_await std::move(after);
        log += closed ? "|read after close" : "|closed";
        co_return log;
    };
    auto done = asio::co_spawn(rt_->executor(), body(rt_->executor()), asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(done.get(), "ping|wrote|shutdown|client got pong then end|server got late|end|closed");
}

// Writes far more than the socket buffers hold to a peer that reads nothing, with a stall
// limit: the write fails once the socket has taken no byte for that long, and the stream is
// closed. The bytes it took before count as progress, so the limit runs from the last one.
awaitable<std::string> write_into_a_stall(ByteStreamPtr stream) {
    stream->set_write_stall_limit(std::chrono::milliseconds(500));
    const std::string lots(64 * 1024 * 1024, 'x');
    const auto began = std::chrono::steady_clock::now();
    auto op = stream->write_all(lots);
    auto wrote = co_await std::move(op);
    const auto took = std::chrono::steady_clock::now() - began;
    char byte;
    auto after = stream->read_some(&byte, 1);
    auto read = co_await std::move(after);
    co_return std::string(wrote ? "written" : "write failed") +
           (took >= std::chrono::milliseconds(500) ? "|after the limit" : "|too early") +
           (read ? "|still open" : "|closed");
}

TEST_F(TlsServer, AWriteThatStallsFailsAfterTheLimitAndClosesTheStream) {
    auto config = config_or_fail(ec_cert(), ec_key());
    ASSERT_TRUE(config);
    TestServer& server = serve(config, write_into_a_stall);
    CommandRun client = run("timeout 30 python3 " + (dir_ / "client.py").string() + " " +
                            std::to_string(server.port()) + " stall");
    auto outcome = server.next();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->note, "write failed|after the limit|closed");
}

// Writes far more than the client reads, without a stall limit (as a download does); the
// client reads a little and resets the connection. The write fails, and then the stream's
// shutdown fails at once, sending nothing: a second write on that socket could wait for ever,
// and no closing alert could reach the peer anyway. No write is left under way.
awaitable<std::string> write_until_the_peer_resets(ByteStreamPtr stream) {
    stream->set_write_stall_limit(std::nullopt);
    const std::string lots(64 * 1024 * 1024, 'x');
    const auto progress = stream->write_progress();
    auto op = stream->write_all(lots);
    auto wrote = co_await std::move(op);
    std::string log = wrote ? "written" : "write failed";
    log += progress->stalled_since() ? "|busy" : "|idle";
    auto bye = with_timeout(real_clock(), 3s, stream->shutdown());
    auto ended = co_await std::move(bye);
    log += !ended ? "|shutdown waits" : *ended ? "|shut down" : "|" + ended->error().text();
    co_return log;
}

TEST_F(TlsServer, AfterAResetTheStreamShutsDownAtOnce) {
    auto config = config_or_fail(ec_cert(), ec_key());
    ASSERT_TRUE(config);
    TestServer& server = serve(config, write_until_the_peer_resets);
    CommandRun client = run("timeout 30 python3 " + (dir_ / "client.py").string() + " " +
                            std::to_string(server.port()) + " reset");
    EXPECT_EQ(client.status, 0) << client.output;
    auto outcome = server.next();
    ASSERT_TRUE(outcome);
    // Said by the stream itself: the socket was not asked.
    EXPECT_EQ(outcome->note, "write failed|idle|the connection is gone");
}

// While a write waits for a reader that takes nothing, the stream's write progress tells since
// when it has stalled (the socket's last byte taken, not the write's start); a write that ends,
// here by being dropped, leaves none under way.
TEST_F(PlainStream, AWaitingWriteShowsSinceWhenItHasStalled) {
    using namespace asio::experimental::awaitable_operators;
    auto body = [](Executor ex) -> awaitable<std::string> {
        auto made = plain_pair(ex);
        PlainPair pair = co_await std::move(made);  // the client reads nothing
        ByteStreamPtr stream = pair.stream;
        const auto progress = stream->write_progress();
        std::string log = progress->stalled_since() ? "busy" : "idle";
        const std::string lots(64 * 1024 * 1024, 'x');
        const auto began = std::chrono::steady_clock::now();
        auto look = [&]() -> awaitable<std::string> {
            auto pause = sleep_for(real_clock(), 1s);
            co_await std::move(pause);
            const auto since = progress->stalled_since();
            if (!since) co_return "idle";
            if (*since < began) co_return "before the write";
            co_return std::chrono::steady_clock::now() - *since >= 500ms ? "stalled" : "moving";
        };
        auto race = stream->write_all(lots) || look();
        auto first = co_await std::move(race);
        log += first.index() == 1 ? "|" + std::get<1>(first) : "|written";
        log += progress->stalled_since() ? "|busy" : "|idle";
        co_return log;
    };
    auto done = asio::co_spawn(rt_->executor(), body(rt_->executor()), asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done.get(), "idle|stalled|idle");
}

TEST_F(PlainStream, AWriteWaitsForTheReaderUnlessAStallLimitIsSet) {
    auto body = [](Executor ex) -> awaitable<std::string> {
        auto made = plain_pair(ex);
        PlainPair pair = co_await std::move(made);  // the client reads nothing
        ByteStreamPtr stream = pair.stream;
        const std::string lots(64 * 1024 * 1024, 'x');
        std::string log;
        // Without a limit the write waits as long as the reader does.
        auto waiting = with_timeout(real_clock(), 1500ms, stream->write_all(lots));
        auto waited = co_await std::move(waiting);
        log += waited ? "ended" : "still waiting";
        auto stalled = write_into_a_stall(stream);
        log += "|" + co_await std::move(stalled);
        co_return log;
    };
    auto done = asio::co_spawn(rt_->executor(), body(rt_->executor()), asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done.get(), "still waiting|write failed|after the limit|closed");
}

}  // namespace
}  // namespace vesk
