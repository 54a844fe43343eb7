// `vesk serve` started as a user starts it: the start-up lines, the certificate files and
// their modes, the settings it records and their order, the option refusals, listening
// failures, plain HTTP, the bind texts that resolve to several addresses (and the one that
// resolves beyond loopback, in a mount namespace with its own hosts file), and Ctrl-C.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/certs.h"
#include "support/serve_process.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::ChildRun;
using support::RawConnection;
using support::ServeProcess;
using support::read_file;

constexpr std::string_view kLoopbackWarning =
    " only: phones on other machines cannot connect. Use the relay (vesk add), or pass "
    "--bind <address> deliberately.";
constexpr std::string_view kNoTavro =
    "warning: tavro not found on PATH; terminals will open a plain shell";

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        fs::create_directories(home() / "bin");
    }
    const fs::path& home() const { return temp_.path(); }
    fs::path config() const { return support::config_dir(home()); }
    fs::path cert() const { return config() / "cert.pem"; }
    fs::path key() const { return config() / "key.pem"; }

    support::RunOutcome vesk(const std::vector<std::string>& args,
                             const std::string& tag = "run") {
        return support::run_to_end(VESK_BINARY, args, support::private_home_env(home()), home(),
                                   tag);
    }
    // A tool's output, run in the private home.
    support::RunOutcome tool(const std::string& program, const std::vector<std::string>& args) {
        return support::run_to_end(program, args, support::private_home_env(home()), home(),
                                   "tool");
    }
    nlohmann::ordered_json state() const {
        return nlohmann::ordered_json::parse(read_file(config() / "state.json"));
    }
    // Whether the state file holds the setting (a store that was only opened has no file).
    bool recorded(const std::string& key) const {
        if (!fs::exists(config() / "state.json")) return false;
        const auto doc = state();
        return doc.contains("settings") && doc["settings"].contains(key);
    }
    // openssl's own SHA-256 fingerprint of a certificate file, in vesk's form.
    std::string openssl_fingerprint(const fs::path& file) {
        auto r = tool("/usr/bin/openssl", {"x509", "-in", file.string(), "-noout", "-fingerprint",
                                           "-sha256"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto eq = r.out.find('=');
        if (eq == std::string::npos) return "";
        std::string text = r.out.substr(eq + 1);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Stops the gateway with Ctrl-C and checks its last line and status.
    void interrupt(ServeProcess& serve) {
        serve.child().signal(SIGINT);
        EXPECT_EQ(serve.child().wait_exit(), 0) << serve.child().err();
        EXPECT_TRUE(serve.child().out().ends_with("\nstopped\n")) << serve.child().out();
    }

    support::TempDir temp_{"vesk-serve"};
};

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(Serve, GatewaysStartedTogetherInAFreshHomeShareOneCertificate) {
    // Each would make a pair; without a lock the certificate of one ended up beside the key
    // of another, and that gateway could not start.
    std::vector<std::unique_ptr<ServeProcess>> gateways;
    for (int n = 0; n < 4; ++n) gateways.push_back(std::make_unique<ServeProcess>(VESK_BINARY, home()));
    std::set<std::string> fingerprints;
    for (auto& serve : gateways) {
        ASSERT_TRUE(serve->wait_listening()) << serve->child().out() << serve->child().err();
        const std::string out = serve->child().out();
        const auto at = out.find("sha256 fingerprint: ");
        ASSERT_NE(at, std::string::npos) << out;
        fingerprints.insert(out.substr(at, out.find('\n', at) - at));
    }
    EXPECT_EQ(fingerprints.size(), 1u);
}

TEST_F(Serve, FreshStartPrintsItsLinesWritesItsCertificateAndRecordsItsSettings) {
    ServeProcess serve(VESK_BINARY, home());
    ASSERT_TRUE(serve.wait_listening()) << serve.child().out() << serve.child().err();
    const std::string port = std::to_string(serve.port());

    EXPECT_EQ(mode_of(key()), 0600u);
    EXPECT_EQ(mode_of(cert()), 0644u);
    EXPECT_EQ(mode_of(config()), 0700u);
    EXPECT_TRUE(read_file(key()).starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
    // Nothing of the atomic writes is left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cert.pem", "key.pem", "key.pem.lock", "state.json",
                                               "state.json.lock"}));

    const std::string expected = "using self-signed certificate for 127.0.0.1\n"
                                 "  sha256 fingerprint: " + openssl_fingerprint(cert()) + "\n"
                                 "phone URL: https://127.0.0.1:" + port +
                                 "  (host detected via flag)\n"
                                 "listening on 127.0.0.1" + std::string(kLoopbackWarning) + "\n" +
                                 std::string(kNoTavro) + "\n"
                                 "vesk listening on https://127.0.0.1:" + port +
                                 "  (tavro: NOT FOUND)\n";
    EXPECT_EQ(serve.child().out(), expected);
    EXPECT_EQ(serve.child().err(), "");

    const auto settings = state()["settings"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : settings.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"public_url", "port", "cert_file", "public_host"}));
    EXPECT_EQ(settings["public_url"], "https://127.0.0.1:" + port);
    EXPECT_EQ(settings["port"], serve.port());
    EXPECT_EQ(settings["cert_file"], cert().string());
    EXPECT_EQ(settings["public_host"], "127.0.0.1");

    interrupt(serve);
    EXPECT_EQ(serve.child().out(), expected + "\nstopped\n");
}

TEST_F(Serve, ASecondStartKeepsTheCertificateUntilAFileIsDeleted) {
    std::string first_cert;
    {
        ServeProcess serve(VESK_BINARY, home());
        ASSERT_TRUE(serve.wait_listening()) << serve.child().err();
        first_cert = read_file(cert());
        interrupt(serve);
    }
    {
        // Another host: the existing pair is used as it is.
        ServeProcess serve(VESK_BINARY, home(), {}, true);
        ASSERT_TRUE(serve.wait_listening()) << serve.child().err();
        EXPECT_EQ(read_file(cert()), first_cert);
        EXPECT_NE(serve.child().out().find("using self-signed certificate for 127.0.0.1\n"
                                           "  sha256 fingerprint: " +
                                           openssl_fingerprint(cert()) + "\n"),
                  std::string::npos);
        // The remembered host came from the settings this time, and stays as it was.
        EXPECT_NE(serve.child().out().find("(host detected via config)"), std::string::npos);
        EXPECT_EQ(state()["settings"]["public_host"], "127.0.0.1");
        interrupt(serve);
    }
    fs::remove(key());
    {
        ServeProcess serve(VESK_BINARY, home());
        ASSERT_TRUE(serve.wait_listening()) << serve.child().err();
        EXPECT_NE(read_file(cert()), first_cert);
        EXPECT_EQ(mode_of(key()), 0600u);
        interrupt(serve);
    }
}

TEST_F(Serve, OptionRefusalsAndStartFailures) {
    const std::string port = std::to_string(support::free_loopback_port());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        // A certificate has to be made for these hosts, and cannot be.
        {{"--host", "h\xc3\xb4st", "--port", port}, 1, "vesk: h\xc3\xb4st is not a DNS name\n"},
        {{"--host", "300.1.1.1", "--port", port}, 1,
         "vesk: 300.1.1.1 is not a valid IP address\n"},
        {{"--insecure", "--cert", "c.pem", "--key", "k.pem", "--bind", "0.0.0.0"}, 2,
         "--insecure serves plain HTTP, but --cert and --key make it serve TLS: leave out "
         "--insecure to serve TLS with your certificate, or leave out --cert and --key to serve "
         "plain HTTP behind your TLS proxy\n"},
        {{"--insecure", "--bind", "0.0.0.0"}, 2,
         "refusing to serve plaintext on 0.0.0.0; bind 127.0.0.1 and front it with a TLS proxy\n"},
        {{"--insecure", "--bind", "127.0.0.2"}, 2,
         "refusing to serve plaintext on 127.0.0.2; bind 127.0.0.1 and front it with a TLS "
         "proxy\n"},
        {{"--insecure", "--bind", "LOCALHOST"}, 2,
         "refusing to serve plaintext on LOCALHOST; bind 127.0.0.1 and front it with a TLS "
         "proxy\n"},
        {{"--insecure", "--bind", ""}, 2,
         "refusing to serve plaintext on ; bind 127.0.0.1 and front it with a TLS proxy\n"},
        {{"--cert", "c.pem"}, 2,
         "--cert and --key go together, and --key is missing: add --key <private key file> (the "
         "same file again if it holds the key too), or leave out --cert to let vesk pick a "
         "certificate (Tailscale's, or a self-signed one)\n"},
        {{"--key", "k.pem"}, 2,
         "--cert and --key go together, and --cert is missing: add --cert <certificate file>, or "
         "leave out --key to let vesk pick a certificate (Tailscale's, or a self-signed one)\n"},
        {{"--insecure", "--key", "k.pem"}, 2,
         "--cert and --key go together, and --cert is missing: leave out --key to serve plain "
         "HTTP behind your TLS proxy, or leave out --insecure and add --cert <certificate file> "
         "to serve TLS\n"},
        {{"--port", "70000"}, 1, "vesk: port must be 0-65535, not 70000\n"},
        {{"--port", "-1"}, 1, "vesk: port must be 0-65535, not -1\n"},
        {{"--cert", "missing.pem", "--key", "missing.pem", "--port", port}, 1,
         "vesk: No such file or directory (os error 2)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"serve"};
        if (std::find(c.args.begin(), c.args.end(), "--host") == c.args.end()) {
            args.push_back("--host");
            args.push_back("127.0.0.1");
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = vesk(args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.status == 2) {
            EXPECT_EQ(r.out, "");
        }
    }
    // The port is checked after the certificate was made (for the host of the later cases);
    // nothing was recorded.
    EXPECT_TRUE(fs::exists(cert()));
    EXPECT_FALSE(recorded("public_url"));
}

TEST_F(Serve, APortInUseIsReportedWithTheSystemText) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    const auto r = vesk({"serve", "--host", "127.0.0.1", "--port", port});
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vesk: cannot listen on 127.0.0.1 port " + port +
                         ": Address already in use (os error 98)\n");
    EXPECT_FALSE(recorded("public_url"));
}

TEST_F(Serve, ARestartedGatewayBindsAtOnceWhileOldConnectionsLinger) {
    auto first = std::make_unique<ServeProcess>(VESK_BINARY, home(),
                                                std::vector<std::string>{"--insecure"});
    ASSERT_TRUE(first->wait_listening()) << first->child().err();
    const std::uint16_t port = first->port();
    {
        // A malformed head makes the gateway close first, which leaves its side of the
        // connection in TIME_WAIT on the listening port.
        RawConnection conn(port);
        ASSERT_TRUE(conn.connected());
        conn.send("GET\r\n\r\n");
        EXPECT_TRUE(conn.read_until_closed(10s).closed);
    }
    interrupt(*first);
    ChildRun again(VESK_BINARY,
                   {"serve", "--host", "127.0.0.1", "--insecure", "--port", std::to_string(port)},
                   support::private_home_env(home()), home(), "again");
    ASSERT_TRUE(again.wait_for_output("vesk listening on ")) << again.err();
    again.signal(SIGINT);
    EXPECT_EQ(again.wait_exit(), 0);
}

TEST_F(Serve, PlainHttpOnLoopbackRecordsNoCertificate) {
    ServeProcess serve(VESK_BINARY, home(), {"--insecure"});
    ASSERT_TRUE(serve.wait_listening()) << serve.child().err();
    const std::string port = std::to_string(serve.port());
    EXPECT_EQ(serve.child().out(),
              "phone URL: http://127.0.0.1:" + port + "  (host detected via flag)\n"
              "listening on 127.0.0.1" + std::string(kLoopbackWarning) + "\n" +
                  std::string(kNoTavro) + "\n"
                  "vesk listening on http://127.0.0.1:" + port + "  (tavro: NOT FOUND)\n");
    EXPECT_FALSE(fs::exists(cert()));
    EXPECT_FALSE(fs::exists(key()));
    const auto settings = state()["settings"];
    EXPECT_EQ(settings["public_url"], "http://127.0.0.1:" + port);
    EXPECT_EQ(settings["cert_file"], "");

    RawConnection conn(serve.port());
    ASSERT_TRUE(conn.connected());
    conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto got = conn.read_until_count("\r\n\r\n", 1, 10s);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << got.bytes;
    EXPECT_EQ(got.bytes.find("Strict-Transport-Security"), std::string::npos);
    interrupt(serve);
}

TEST_F(Serve, AnIpv6HostGoesIntoThePhoneUrlInBrackets) {
    ServeProcess serve(VESK_BINARY, home(), {"--host", "::1", "--bind", "::1"}, true);
    ASSERT_TRUE(serve.wait_listening()) << serve.child().err();
    const std::string port = std::to_string(serve.port());
    EXPECT_NE(serve.child().out().find("phone URL: https://[::1]:" + port +
                                       "  (host detected via flag)\n"),
              std::string::npos);
    EXPECT_NE(serve.child().out().find("listening on ::1" + std::string(kLoopbackWarning)),
              std::string::npos);
    EXPECT_EQ(state()["settings"]["public_url"], "https://[::1]:" + port);
    EXPECT_EQ(state()["settings"]["public_host"], "::1");
    RawConnection conn(serve.port(), true);
    EXPECT_TRUE(conn.connected());
    interrupt(serve);
}

// TLS connections keep arriving while Ctrl-C takes the gateway down: the ones accepted after
// the runtime began to stop are closed, and the gateway still ends with status 0. The race is
// narrow: a few rounds give it its chances.
TEST_F(Serve, ConnectionsArrivingDuringCtrlCAreClosed) {
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        ServeProcess serve(VESK_BINARY, home(), {"--host", "::1", "--bind", "::1"}, true);
        ASSERT_TRUE(serve.wait_listening()) << serve.child().err();
        std::atomic<bool> stop{false};
        std::thread knocking([&] {
            while (!stop.load()) RawConnection conn(serve.port(), true);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        interrupt(serve);
        stop.store(true);
        knocking.join();
    }
}

TEST_F(Serve, PortZeroIsRecordedAsIs) {
    ServeProcess serve(VESK_BINARY, home(), {"--insecure"}, false, {}, 0);
    ASSERT_TRUE(serve.wait_listening()) << serve.child().err();
    EXPECT_NE(serve.child().out().find("phone URL: http://127.0.0.1:0  (host detected via flag)"),
              std::string::npos);
    EXPECT_NE(serve.child().out().find("vesk listening on http://127.0.0.1:0  "),
              std::string::npos);
    EXPECT_EQ(state()["settings"]["port"], 0);
    interrupt(serve);
}

TEST_F(Serve, OneFileHoldingCertificateAndKeyServesTls) {
    const fs::path own = home() / "own";
    fs::create_directories(own);
    ASSERT_TRUE(support::shell_ok(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=own.example -keyout " + (own / "k.pem").string() + " -out " +
        (own / "c.pem").string()));
    const fs::path both = own / "both.pem";
    support::write_file(both, read_file(own / "c.pem") + read_file(own / "k.pem"));

    ServeProcess serve(VESK_BINARY, home(), {"--cert", both.string(), "--key", both.string()});
    ASSERT_TRUE(serve.wait_listening()) << serve.child().err();
    EXPECT_EQ(serve.child().out().find("certificate for"), std::string::npos);
    EXPECT_EQ(state()["settings"]["cert_file"], both.string());
    EXPECT_FALSE(fs::exists(cert()));
    const auto r = tool("/usr/bin/curl", {"-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                          serve.base_url() + "/"});
    EXPECT_EQ(r.out, "200");
    interrupt(serve);
}

// ---- bind texts that resolve to several addresses, in a mount namespace --------------------

class ServeWithHostsFile : public Serve {
protected:
    // Runs `vesk serve --host 127.0.0.1 <args>` where /etc/hosts reads `hosts`; none when this
    // machine cannot make a mount namespace.
    std::unique_ptr<ChildRun> serve_with_hosts(const std::string& hosts,
                                               const std::vector<std::string>& args) {
        const fs::path file = home() / "hosts";
        support::write_file(file, hosts);
        if (!support::shell_ok("unshare -m true")) return nullptr;
        std::vector<std::string> all{"-m", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                     file.string(), VESK_BINARY, "serve", "--host", "127.0.0.1"};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<ChildRun>("/usr/bin/unshare", all,
                                          support::private_home_env(home()), home(), "ns");
    }
};

TEST_F(ServeWithHostsFile, LocalhostResolvingToBothLoopbacksListensOnBothOnce) {
    const auto port = support::free_loopback_port();
    // The resolver gives 127.0.0.1 twice; binding it twice would fail.
    auto child = serve_with_hosts("::1 localhost\n127.0.0.1 localhost\n127.0.0.1 localhost\n",
                                  {"--bind", "localhost", "--insecure", "--port",
                                   std::to_string(port)});
    if (!child) GTEST_SKIP() << "no mount namespaces here";
    ASSERT_TRUE(child->wait_for_output("vesk listening on ")) << child->err();
    EXPECT_NE(child->out().find("vesk listening on http://localhost:" + std::to_string(port)),
              std::string::npos);
    for (bool v6 : {false, true}) {
        RawConnection conn(port, v6);
        ASSERT_TRUE(conn.connected()) << v6;
        conn.send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(conn.read_until_count("\r\n\r\n", 1, 10s).bytes.starts_with("HTTP/1.1 200"));
    }
    child->signal(SIGINT);
    EXPECT_EQ(child->wait_exit(), 0);
}

TEST_F(ServeWithHostsFile, PlainHttpIsRefusedWhenLocalhostResolvesBeyondLoopback) {
    const auto port = support::free_loopback_port();
    auto child = serve_with_hosts("127.0.0.1 localhost\n192.0.2.7 localhost\n",
                                  {"--bind", "localhost", "--insecure", "--port",
                                   std::to_string(port)});
    if (!child) GTEST_SKIP() << "no mount namespaces here";
    EXPECT_EQ(child->wait_exit(), 2);
    EXPECT_EQ(child->err(), "refusing to serve plaintext on localhost; bind 127.0.0.1 and front "
                            "it with a TLS proxy\n");
    EXPECT_EQ(child->out(), "");
}

TEST_F(ServeWithHostsFile, OneAddressThatCannotBeBoundClosesTheOthers) {
    // Port in use on ::1 only: the 127.0.0.1 listener is closed again and serve ends.
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin6_port));
    auto child = serve_with_hosts("127.0.0.1 localhost\n::1 localhost\n",
                                  {"--bind", "localhost", "--port", port});
    if (!child) {
        ::close(fd);
        GTEST_SKIP() << "no mount namespaces here";
    }
    EXPECT_EQ(child->wait_exit(), 1);
    ::close(fd);
    EXPECT_EQ(child->err(), "vesk: cannot listen on localhost port " + port +
                                ": Address already in use (os error 98)\n");
}

}  // namespace
}  // namespace vesk
