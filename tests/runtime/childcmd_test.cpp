#include "runtime/childcmd.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/runtime.h"
#include "support/proc.h"
#include "support/runtime.h"
#include "support/strings.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using support::eventually;
using support::process_state;
using support::read_file;

platform::ChildOptions options(std::string program, std::vector<std::string> args = {}) {
    platform::ChildOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    return o;
}

class ChildCmdTest : public support::TempDirRuntimeTest {
protected:
    ChildCmdTest() : TempDirRuntimeTest("vesk-childcmd") {}
};

TEST_F(ChildCmdTest, RunWithTimeoutCollectsStatusAndBothStreams) {
    // Both streams carry more than a pipe holds, so they must be read side by side.
    auto out = rt_->block_on(run_with_timeout(
        "/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; printf x; exit 3"},
        10s));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status.code, 3);
    EXPECT_EQ(out->out.size(), 300001u);
    EXPECT_EQ(out->out.back(), 'x');
    EXPECT_EQ(out->err.size(), 200000u);
}

TEST_F(ChildCmdTest, RunWithTimeoutGivesNoneForAMissingProgram) {
    EXPECT_FALSE(rt_->block_on(run_with_timeout((dir_ / "missing").string(), {}, 10s)).has_value());
    auto run = rt_->block_on(run_child(options((dir_ / "missing").string()), 10s));
    EXPECT_EQ(run.failure, ChildRunFailure::StartFailed);
    EXPECT_EQ(run.error.os_code(), ENOENT);
}

TEST_F(ChildCmdTest, RunWithTimeoutKillsAChildThatOutlivesTheLimit) {
    auto pidfile = dir_ / "pid";
    auto script = "echo $$ > '" + pidfile.string() + "'; exec sleep 30";
    auto out = rt_->block_on(run_with_timeout("/bin/sh", {"-c", script}, 300ms));
    EXPECT_FALSE(out.has_value());
    int pid = std::stoi(read_file(pidfile));
    EXPECT_TRUE(eventually([&] { return !process_state(pid); }));
}

TEST_F(ChildCmdTest, AbandonedRunKillsTheChild) {
    auto pidfile = dir_ / "pid";
    auto script = "echo $$ > '" + pidfile.string() + ".tmp'; mv '" + pidfile.string() +
                  ".tmp' '" + pidfile.string() + "'; exec sleep 30";
    auto guard = spawn([](std::string script) -> awaitable<void> {
        std::string program = "/bin/sh";
        std::vector<std::string> args{"-c", script};
        auto out = co_await run_with_timeout(std::move(program), std::move(args), 1h);
        (void)out;
    }(script));
    ASSERT_TRUE(eventually([&] { return fs::exists(pidfile); }));
    int pid = std::stoi(read_file(pidfile));
    guard.abort();
    EXPECT_TRUE(eventually([&] { return !process_state(pid); }));
}

TEST_F(ChildCmdTest, TimeLimitOnVirtualTime) {
    // A 30-minute limit passes in an instant of real time: the real child is killed then.
    VirtualClock clock;
    std::atomic<int> failure{-1};
    auto guard = spawn([](const Clock& clock, std::atomic<int>& failure) -> awaitable<void> {
        auto sleeper = options("/bin/sleep", {"30"});
        auto run = co_await run_child(std::move(sleeper), 30min, clock);
        failure = static_cast<int>(run.failure);
    }(clock, failure));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(29min);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(failure.load(), -1);
    clock.advance(1min);
    EXPECT_TRUE(eventually([&] { return failure.load() != -1; }));
    EXPECT_EQ(failure.load(), static_cast<int>(ChildRunFailure::TimedOut));
}

TEST_F(ChildCmdTest, RunCommandOutputBlocks) {
    auto out = run_command_output("/bin/sh", {"-c", "printf \"$VESK_TASK_NAME\"; printf e >&2; exit 4"},
                                  kServiceQueryTimeout, {{"VESK_TASK_NAME", "VeskRelay"}});
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->status.code, 4);
    EXPECT_EQ(out->out, "VeskRelay");
    EXPECT_EQ(out->err, "e");

    auto missing = run_command_output("vesk-no-such-schtasks", {"/Query"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    auto slow = run_command_output("/bin/sleep", {"30"}, 200ms);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(slow.error().text(), "/bin/sleep did not finish within 200 ms");
}

class TailscaleCertTest : public ChildCmdTest {
protected:
    void SetUp() override {
        ChildCmdTest::SetUp();
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "config");
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ChildCmdTest::TearDown();
    }
    // A stand-in tailscale that logs its arguments, writes the two files and exits with `code`.
    void install_fake_tailscale(int code) {
        auto p = dir_ / "bin" / "tailscale";
        std::ofstream(p) << "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
                            "[ " << code << " -eq 0 ] && { echo cert > \"$3\"; echo key > \"$5\"; }\n"
                            "echo 'tailscale: no certificate for you' >&2\n"
                            "exit " << code << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    std::string saved_path_;
};

TEST_F(TailscaleCertTest, WritesTheFilesBesideTheStateFile) {
    install_fake_tailscale(0);
    auto got = fetch_tailscale_cert("host.tail1234.ts.net");
    ASSERT_TRUE(got.has_value());
    auto folder = dir_ / "config" / "tavro-mobile";
    EXPECT_EQ(got->first, folder / "ts-cert.pem");
    EXPECT_EQ(got->second, folder / "ts-key.pem");
    EXPECT_EQ(read_file(got->first), "cert\n");
    EXPECT_EQ(read_file(dir_ / "args"), "cert\n--cert-file\n" + (folder / "ts-cert.pem").string() +
                                            "\n--key-file\n" + (folder / "ts-key.pem").string() +
                                            "\nhost.tail1234.ts.net\n");
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TailscaleCertTest, FailuresGiveNone) {
    install_fake_tailscale(1);
    EXPECT_FALSE(fetch_tailscale_cert("host.tail1234.ts.net").has_value());  // its stderr is copied
    fs::remove(dir_ / "args");
    EXPECT_FALSE(fetch_tailscale_cert("192.168.1.20").has_value());
    EXPECT_FALSE(fetch_tailscale_cert("host.TS.NET").has_value());
    EXPECT_FALSE(fs::exists(dir_ / "args"));  // no child was started for those names
    fs::remove(dir_ / "bin" / "tailscale");
    EXPECT_FALSE(fetch_tailscale_cert("host.tail1234.ts.net").has_value());
}

// A self-signed P-256 certificate with the given common name, as DER bytes.
std::string make_certificate(const char* name, std::string* key_pem = nullptr) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    if (key_pem) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        key_pem->assign(data, static_cast<std::size_t>(n));
        BIO_free(bio);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

std::string pem_of(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    X509_free(cert);
    return out;
}

TEST_F(ChildCmdTest, PemCertificatesInFileOrderSkippingOtherSections) {
    std::string key;
    auto first = make_certificate("first", &key);
    auto second = make_certificate("second");
    auto path = dir_ / "chain.pem";
    std::ofstream(path) << key << "some commentary\n" << pem_of(first) << pem_of(second);
    auto certs = read_pem_certificates(path);
    ASSERT_TRUE(certs.ok()) << certs.error().text();
    ASSERT_EQ(certs->size(), 2u);
    EXPECT_EQ((*certs)[0], first);
    EXPECT_EQ((*certs)[1], second);
    EXPECT_EQ(first_pem_certificate(path), first);
}

TEST_F(ChildCmdTest, DerFileIsOneCertificateOfTheWholeContent) {
    auto der = make_certificate("der");
    auto path = dir_ / "cert.der";
    std::ofstream(path, std::ios::binary) << der;
    auto certs = read_pem_certificates(path);
    ASSERT_TRUE(certs.ok());
    EXPECT_EQ(*certs, std::vector<std::string>{der});
}

TEST_F(ChildCmdTest, PemReadingFailures) {
    struct Case {
        const char* name;
        std::string content;
        const char* suffix;
    };
    std::string key;
    make_certificate("k", &key);
    const Case cases[] = {
        {"empty.pem", "", ": no certificate found"},
        {"text.pem", "hello, no certificate here\n", ": no certificate found"},
        {"key.pem", key, ": no certificate found"},
        {"broken.pem", "-----BEGIN CERTIFICATE-----\n!!!notbase64!!!\n-----END CERTIFICATE-----\n",
         ": malformed PEM section"},
        {"unterminated.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n", ": malformed PEM section"},
    };
    for (const auto& c : cases) {
        auto path = dir_ / c.name;
        std::ofstream(path, std::ios::binary) << c.content;
        auto certs = read_pem_certificates(path);
        ASSERT_FALSE(certs.ok()) << c.name;
        EXPECT_EQ(certs.error().text(), path.string() + c.suffix);
        EXPECT_FALSE(first_pem_certificate(path).has_value());
    }
    auto missing = read_pem_certificates(dir_ / "missing.pem");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
    EXPECT_FALSE(first_pem_certificate(dir_ / "missing.pem").has_value());
}

}  // namespace
}  // namespace vesk
