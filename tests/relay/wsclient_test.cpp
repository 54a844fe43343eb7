// The dial's TLS against `openssl s_server`: only a certificate that chains to a trusted
// anchor (the test authority, in the tests), is valid now and names the host or the IP
// address passes; TLS 1.1 is refused.
#include "relay/wsclient.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/certs.h"
#include "support/relay_bridge.h"
#include "support/serve_process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using support::LogLines;
using support::outcome_text;
using support::RunningDial;
using support::test_bridge;

class DialTls : public support::TempDirRuntimeTest {
protected:
    DialTls() : TempDirRuntimeTest("vesk-dial-tls") {}

    // The outcome of a dial to `host` of an s_server presenting `cert`.
    std::string dial_server(const fs::path& cert, const fs::path& key, const std::string& host,
                            const std::vector<std::string>& extra = {}) {
        const std::uint16_t port = support::free_loopback_port();
        std::vector<std::string> args{"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert.string(),
                                      "-key", key.string(), "-www", "-naccept", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        support::ChildRun server("/usr/bin/openssl", args, support::fake_env(), dir_, "s_server" + std::to_string(port));
        if (!server.wait_for_output("ACCEPT", std::chrono::seconds(20))) return "s_server did not start: " + server.err();
        auto ctx = test_bridge("wss://" + host + ":" + std::to_string(port) + "/", log_);
        RunningDial dial(ctx);
        return outcome_text(dial.wait());
    }
    fs::path fixture(const std::string& name) { return support::fixtures_dir() / name; }
    LogLines log_;
};

TEST_F(DialTls, TrustedNamedAndCurrentOnly) {
    const std::string failed = "FailedBeforeAccept: TLS handshake failed: ";
    // The test authority's certificate for localhost and 127.0.0.1 passes TLS: s_server then
    // answers the upgrade with its own page.
    EXPECT_EQ(dial_server(fixture("relay.pem"), fixture("relay-key.pem"), "localhost").rfind(
                  "FailedBeforeAccept: relay refused the upgrade: HTTP/1.0 200 ok", 0),
              0u);
    EXPECT_EQ(dial_server(fixture("relay.pem"), fixture("relay-key.pem"), "127.0.0.1").rfind(
                  "FailedBeforeAccept: relay refused the upgrade: HTTP/1.0 200 ok", 0),
              0u);
    EXPECT_EQ(dial_server(fixture("expired.pem"), fixture("expired-key.pem"), "localhost"),
              failed + "certificate verify failed (certificate has expired)");
    EXPECT_EQ(dial_server(fixture("wrong-name.pem"), fixture("wrong-name-key.pem"), "localhost"),
              failed + "certificate verify failed (hostname mismatch)");
    // An IP-literal URL needs the IP address in the certificate.
    EXPECT_EQ(dial_server(fixture("dns-only.pem"), fixture("dns-only-key.pem"), "127.0.0.1"),
              failed + "certificate verify failed (IP address mismatch)");
    ASSERT_TRUE(support::make_self_signed_cert(dir_ / "self.pem", dir_ / "self-key.pem", "localhost"));
    EXPECT_EQ(dial_server(dir_ / "self.pem", dir_ / "self-key.pem", "localhost").rfind(failed + "certificate verify failed", 0), 0u);
    const std::string old = dial_server(fixture("relay.pem"), fixture("relay-key.pem"), "localhost",
                                        {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    EXPECT_EQ(old.rfind(failed, 0), 0u) << old;
    EXPECT_EQ(old.find("certificate"), std::string::npos) << old;
}

TEST(DnsNames, WhatTheTlsClientCanName) {
    for (const char* ok : {"localhost", "relay.example", "a-b.c_d.example.", "x1.example"}) EXPECT_TRUE(is_valid_dns_name(ok)) << ok;
    for (const char* bad : {"", ".", "a..b", "-a.example", "a-.example", "a b", "h\xc3\xb6st", "1.2.3.4", "a:b",
                            "example.123"}) {
        EXPECT_FALSE(is_valid_dns_name(bad)) << bad;
    }
}

}  // namespace
}  // namespace vesk
