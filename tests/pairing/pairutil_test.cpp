// Pairing and service utilities: gateway readiness from the settings, the relay pairing text
// and what it refuses, certificates made by the openssl tool (self-signed and CA-signed, with
// its own fingerprint as the oracle), the pair-fallback file, and the scheduled-task query
// through the fake schtasks.
#include "pairing/pairutil.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "state/cmdsettings.h"
#include "state/devices.h"
#include "support/certs.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using support::read_file;
using support::write_file;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class PairUtil : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        support::use_private_home(root_);
        support::put_bin_first_on_path(root_);
        auto opened = open_state();
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        store_.emplace(opened.release_value());
    }

    fs::path config() const { return support::config_dir(root_); }
    void set(const std::string& key, Json value) {
        ASSERT_TRUE(update_settings(*store_, {{key, std::move(value)}}).ok());
    }
    void install_fake_schtasks() {
        fs::copy_file(fs::path(VESK_FAKES_DIR) / "schtasks", root_ / "bin" / "schtasks");
    }
    // A self-signed P-256 certificate and its key in one go.
    fs::path make_self_signed(const std::string& name) {
        const fs::path cert = root_ / (name + ".pem");
        EXPECT_TRUE(support::make_self_signed_cert(cert, root_ / (name + "-key.pem"), "vesk-test"));
        return cert;
    }
    // A leaf certificate signed by a CA of its own, so issuer and subject differ.
    fs::path make_ca_signed() { return support::make_ca_signed_cert(root_, "vesk-test-ca"); }
    // openssl's own SHA-256 fingerprint, upper-case pairs joined by ":".
    std::string openssl_fingerprint(const fs::path& cert) {
        const fs::path out = root_ / "fingerprint.txt";
        EXPECT_TRUE(support::shell_ok("openssl x509 -noout -fingerprint -sha256 -in " + cert.string() + " -out " +
                          out.string() + " 2>/dev/null || openssl x509 -noout -fingerprint -sha256 -in " +
                          cert.string() + " > " + out.string()));
        std::string text = read_file(out);
        const auto eq = text.find('=');
        if (eq == std::string::npos) return "";
        text = text.substr(eq + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

    support::TempDir temp_{"vesk-pairutil"};
    fs::path root_ = temp_.path();
    std::optional<StateStore> store_;
};

TEST_F(PairUtil, GatewayReadinessFollowsTheSettingsAndTheCertificateFile) {
    struct Case {
        const char* public_url;
        const char* cert_file;  // "" none, "missing", "present"
        bool default_cert;      // cert.pem in the configuration folder
        bool plain_http;
        bool ready;
    };
    const Case cases[] = {
        {"", "", true, false, false},
        {"http://127.0.0.1:8443", "", false, true, true},
        {"HTTP://127.0.0.1:8443", "", false, false, false},
        {"HTTP://127.0.0.1:8443", "", true, false, true},
        {"https://host.example:8443", "", false, false, false},
        {"https://host.example:8443", "", true, false, true},
        {"http://127.0.0.1:8443", "missing", true, false, false},
        {"http://127.0.0.1:8443", "present", false, false, true},
    };
    const fs::path present = root_ / "given-cert.pem";
    write_file(present, "not examined");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.public_url) + " cert_file=" + c.cert_file +
                     (c.default_cert ? " with cert.pem" : ""));
        std::error_code ignored;
        fs::remove(config() / "cert.pem", ignored);
        if (c.default_cert) write_file(config() / "cert.pem", "x");
        set("public_url", c.public_url);
        const std::string cert_file = std::string(c.cert_file) == "missing" ? (root_ / "nope.pem").string()
                                      : std::string(c.cert_file) == "present" ? present.string()
                                                                              : "";
        set("cert_file", cert_file);
        EXPECT_EQ(gateway_is_plain_http(*store_), c.plain_http);
        EXPECT_EQ(gateway_ready(*store_), c.ready);
    }
}

TEST_F(PairUtil, RelayPairingTextStripsWebSocketSchemesAnywhere) {
    std::string secret;
    for (int i = 0; i < 32; ++i) secret.push_back(static_cast<char>(i));
    const std::string s = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // python3 urlsafe_b64encode
    ASSERT_EQ(s.size(), 43u);
    struct Case {
        const char* url;
        const char* expected_u;
    };
    const Case cases[] = {
        {"wss://relay.example", "relay.example"},
        {"ws://relay.example:8080/r", "relay.example:8080/r"},
        {"https://relay.example", "https://relay.example"},
        {"relay.example/ws://x/wss://y", "relay.example/x/y"},
        {"wswss://://a", "a"},  // "wss://" goes first, then the "ws://" left behind
    };
    for (const Case& c : cases) {
        auto text = relay_pairing_uri(c.url, "rc.host.token", secret);
        ASSERT_TRUE(text.ok()) << text.error().text();
        EXPECT_EQ(*text, std::string("vesk://r?u=") + c.expected_u + "&t=rc.host.token&s=" + s);
    }
}

TEST_F(PairUtil, RelayPairingTextRefusesWhatWouldBreakTheLink) {
    struct Case {
        std::string bad;
        const char* repr;  // repr() of the character, as python3 writes it up to U+00A0
    };
    const Case cases[] = {
        {"&", "'&'"},          {"#", "'#'"},          {" ", "' '"},
        {"\t", "'\\t'"},       {"\n", "'\\n'"},       {std::string(1, '\0'), "'\\x00'"},
        {"\x7f", "'\\x7f'"},   {"\xc2\x85", "'\\x85'"}, {"\xc2\xa0", "'\\xa0'"},
        {"\x1f", "'\\x1f'"},
        // Beyond U+00A0 the program's repr writes the character itself (py_repr_str).
        {"\xe3\x80\x80", "'\xe3\x80\x80'"}, {"\xe2\x80\xa8", "'\xe2\x80\xa8'"},
    };
    const std::string secret(32, 'k');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repr);
        auto url = relay_pairing_uri("wss://relay.example/a" + c.bad + "b&c", "token", secret);
        ASSERT_FALSE(url.ok());
        EXPECT_EQ(url.error().text(),
                  std::string("the relay url cannot go into a pairing link: it holds ") + c.repr);
        auto token = relay_pairing_uri("wss://relay.example", "tok" + c.bad + "en", secret);
        ASSERT_FALSE(token.ok());
        EXPECT_EQ(token.error().text(),
                  std::string("the relay credential cannot go into a pairing link: it holds ") + c.repr);
    }
    // The url is judged first, and by its first offending character.
    auto both = relay_pairing_uri("a#b c", "x y", secret);
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.error().text(), "the relay url cannot go into a pairing link: it holds '#'");
}

TEST_F(PairUtil, SelfSignedTestAndFingerprintOfCertificateFiles) {
    const fs::path self = make_self_signed("self");
    const fs::path leaf = make_ca_signed();
    EXPECT_TRUE(cert_is_self_signed(self));
    EXPECT_FALSE(cert_is_self_signed(leaf));

    for (const fs::path& cert : {self, leaf}) {
        const std::string fingerprint = certificate_fingerprint(cert);
        ASSERT_EQ(fingerprint.size(), 95u);
        for (std::size_t i = 2; i < fingerprint.size(); i += 3) EXPECT_EQ(fingerprint[i], ':');
        EXPECT_EQ(fingerprint, openssl_fingerprint(cert));
    }

    // A key before the certificate: the certificate's digest all the same.
    const fs::path combined = root_ / "combined.pem";
    write_file(combined, read_file(root_ / "self-key.pem") + read_file(self));
    EXPECT_EQ(certificate_fingerprint(combined), certificate_fingerprint(self));
    EXPECT_TRUE(cert_is_self_signed(combined));

    // Files without a usable certificate.
    write_file(root_ / "empty.pem", "");
    write_file(root_ / "text.pem", "hello\n");
    for (const fs::path& none : {root_ / "missing.pem", root_ / "empty.pem", root_ / "text.pem",
                                 root_ / "self-key.pem"}) {
        SCOPED_TRACE(none.string());
        EXPECT_FALSE(cert_is_self_signed(none));
        EXPECT_EQ(certificate_fingerprint(none), "");
    }
    // A certificate section that holds no certificate: a fingerprint of its bytes (the
    // certificate is not parsed for that), but not self-signed.
    write_file(root_ / "junk.pem", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n");
    EXPECT_FALSE(cert_is_self_signed(root_ / "junk.pem"));
    EXPECT_EQ(certificate_fingerprint(root_ / "junk.pem").size(), 95u);
}

TEST_F(PairUtil, PairFallbackFileIsPrivateAndReplacedWhole) {
    const std::string path = write_pair_fallback("vesk://r?u=a&t=b&s=c", "");
    ASSERT_EQ(path, (config() / "pair-fallback.txt").string());
    EXPECT_EQ(read_file(path), "vesk://r?u=a&t=b&s=c\n");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(config()), 0700u);

    // An existing file others could read is replaced, not written through.
    const fs::path labelled = config() / "pair-fallback-abc.txt";
    write_file(labelled, std::string(4096, 'x'));
    ::chmod(labelled.c_str(), 0644);
    struct stat before {};
    ASSERT_EQ(::stat(labelled.c_str(), &before), 0);
    EXPECT_EQ(write_pair_fallback("second", "abc"), labelled.string());
    EXPECT_EQ(read_file(labelled), "second\n");
    EXPECT_EQ(mode_of(labelled), 0600u);
    struct stat after {};
    ASSERT_EQ(::stat(labelled.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);

    // No temporary file is left beside them.
    for (const auto& entry : fs::directory_iterator(config())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.starts_with("pair-fallback") || name.starts_with("state.json")) << name;
    }
}

TEST_F(PairUtil, PairFallbackRefusesLinksPathsAndAnUnusableFolder) {
    // A link at the name is not followed: the file it points to keeps its bytes.
    const fs::path target = root_ / "elsewhere.txt";
    write_file(target, "keep");
    fs::create_symlink(target, config() / "pair-fallback.txt");
    EXPECT_EQ(write_pair_fallback("secret", ""), "");
    EXPECT_EQ(read_file(target), "keep");

    EXPECT_EQ(write_pair_fallback("secret", "../x"), "");
    EXPECT_FALSE(fs::exists(root_ / "cfg" / "x.txt"));

    ::setenv("XDG_CONFIG_HOME", (root_ / "a-file").c_str(), 1);
    write_file(root_ / "a-file", "");
    EXPECT_EQ(write_pair_fallback("secret", "abc"), "");
}

TEST_F(PairUtil, ServiceTaskQueryRunsSchtasksFromThePath) {
    // Without any schtasks program no task exists.
    EXPECT_FALSE(service_task_exists(ServiceTaskKind::Gateway));

    install_fake_schtasks();
    const fs::path log = root_ / "schtasks.log";
    ::setenv("VESK_FAKE_SCHTASKS_LOG", log.c_str(), 1);
    ::setenv("VESK_FAKE_SCHTASKS_TASKS", "VeskRelay", 1);
    EXPECT_FALSE(service_task_exists(ServiceTaskKind::Gateway));
    EXPECT_TRUE(service_task_exists(ServiceTaskKind::Relay));
    ::setenv("VESK_FAKE_SCHTASKS_TASKS", "VeskGateway", 1);
    EXPECT_TRUE(service_task_exists(ServiceTaskKind::Gateway));
    EXPECT_EQ(read_file(log), "/Query /TN VeskGateway\n/Query /TN VeskRelay\n/Query /TN VeskGateway\n");
    ::unsetenv("VESK_FAKE_SCHTASKS_TASKS");
    ::unsetenv("VESK_FAKE_SCHTASKS_LOG");
}

TEST_F(PairUtil, ServiceTaskQueryThatHangsIsKilledAndCountsAsNoTask) {
    install_fake_schtasks();
    const fs::path pidfile = root_ / "schtasks.pid";
    ::setenv("VESK_FAKE_SCHTASKS_TASKS", "VeskGateway", 1);
    ::setenv("VESK_FAKE_SCHTASKS_SLEEP", "30", 1);
    ::setenv("VESK_FAKE_SCHTASKS_PIDFILE", pidfile.c_str(), 1);
    EXPECT_FALSE(service_task_exists(ServiceTaskKind::Gateway, 300ms));
    // The killed child is reaped in the background; it must be gone soon after.
    const int pid = std::stoi(read_file(pidfile));
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(::kill(pid, 0), 0) << "the query was left running";
    ::unsetenv("VESK_FAKE_SCHTASKS_SLEEP");
    ::unsetenv("VESK_FAKE_SCHTASKS_PIDFILE");
    ::unsetenv("VESK_FAKE_SCHTASKS_TASKS");
}

TEST_F(PairUtil, HostedRegistrationOnlyOnAnUntouchedHost) {
    install_fake_schtasks();
    EXPECT_TRUE(*should_register_hosted(*store_));

    set("relay_url", "wss://relay.example");
    EXPECT_FALSE(*should_register_hosted(*store_));
    set("relay_url", "");
    set("relay_token", "rc.a.b");
    EXPECT_FALSE(*should_register_hosted(*store_));
    set("relay_token", "");
    set("public_url", "https://h.example:8443");
    EXPECT_FALSE(*should_register_hosted(*store_));
    set("public_url", "");

    ::setenv("VESK_FAKE_SCHTASKS_TASKS", "VeskGateway", 1);
    EXPECT_FALSE(*should_register_hosted(*store_));
    ::unsetenv("VESK_FAKE_SCHTASKS_TASKS");
    EXPECT_TRUE(*should_register_hosted(*store_));

    ASSERT_TRUE(add_relay_device(*store_, "phone").ok());
    EXPECT_FALSE(*should_register_hosted(*store_));

    // The device list cannot be read: the store's error.
    write_file(config() / "state.json", "{not json");
    auto broken = should_register_hosted(*store_);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().type(), "StateError");
}

TEST_F(PairUtil, ConfiguredPublicHostIsAnsweredAsItIs) {
    set("public_host", "not a host!");
    auto rt = Runtime::build(RuntimeOptions{1});
    ASSERT_TRUE(rt.ok());
    const DetectedHost host = (*rt)->block_on(resolve_public_host(*store_));
    EXPECT_EQ(host.host, "not a host!");
    EXPECT_EQ(host.source, "config");
}

TEST_F(PairUtil, SmallTexts) {
    EXPECT_EQ(gateway_log_path(), (config() / "vesk.log").string());
    EXPECT_EQ(url_host_text("::1"), "[::1]");
    EXPECT_EQ(url_host_text("fd7a:115c::1"), "[fd7a:115c::1]");
    EXPECT_EQ(url_host_text("100.64.0.1"), "100.64.0.1");
    EXPECT_EQ(url_host_text("box.tail1234.ts.net"), "box.tail1234.ts.net");
    EXPECT_EQ(service_task_name(ServiceTaskKind::Gateway), "VeskGateway");
    EXPECT_EQ(service_task_name(ServiceTaskKind::Relay), "VeskRelay");
    EXPECT_EQ(service_log_name(ServiceTaskKind::Relay), "vesk-relay.log");
}

}  // namespace
}  // namespace vesk
