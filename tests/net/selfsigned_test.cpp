// The gateway's own certificate, read back by tools that did not make it: python3's decoder
// for names, alternative names, validity and serial; the openssl tool for the extensions, the
// key and the signature; and the PEM text byte by byte for its line ends.
#include "net/selfsigned.h"

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using support::read_file;
using support::write_file;

// The standard output of a shell command line; its exit status must be 0.
std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
    return out;
}

constexpr const char* kDecodeScript = R"(
import json, ssl, sys
print(json.dumps(ssl._ssl._test_decode_cert(sys.argv[1])))
)";

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hour, int minute) {
    using namespace std::chrono;
    return sys_days(year(y) / month(m) / day(d)) + hours(hour) + minutes(minute);
}

class SelfSigned : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        write_file(dir_ / "decode.py", kDecodeScript);
    }

    // Writes the pair to cert.pem and key.pem; the certificate's fields as python sees them.
    nlohmann::json decode(const SelfSignedCert& made) {
        write_file(cert(), made.cert_pem);
        write_file(key(), made.key_pem);
        return nlohmann::json::parse(capture("python3 " + (dir_ / "decode.py").string() + " " +
                                             cert().string()));
    }
    nlohmann::json generate_and_decode(const std::string& host) {
        auto made = generate_self_signed_cert(host);
        EXPECT_TRUE(made.ok()) << host << ": " << (made.ok() ? "" : made.error().text());
        if (!made.ok()) return nlohmann::json::object();
        return decode(*made);
    }
    fs::path cert() const { return dir_ / "cert.pem"; }
    fs::path key() const { return dir_ / "key.pem"; }

    support::TempDir temp_{"vesk-selfsigned"};
    fs::path dir_ = temp_.path();
};

struct NameCase {
    const char* host;
    const char* san_kind;  // how python names the first alternative name
};

TEST_F(SelfSigned, NamesTheHostAsCommonNameAndFirstOfThreeAlternativeNames) {
    const NameCase cases[] = {
        {"192.168.1.20", "IP Address"},
        {"0.0.0.0", "IP Address"},
        {"vesk-host.example", "DNS"},
        {"1.2.3", "DNS"},          // two dots: a name
        {"1..2.3", "DNS"},         // an empty group: a name
        {"1.2.3.4.5", "DNS"},      // four dots: a name
        {"::1", "DNS"},            // IPv6 text is taken as a name, unchanged
        {"a,IP:10.0.0.1", "DNS"},  // no character of the host adds a name of its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto fields = generate_and_decode(c.host);
        const auto cn = nlohmann::json::array({nlohmann::json::array({nlohmann::json::array({"commonName", c.host})})});
        EXPECT_EQ(fields["subject"], cn);
        EXPECT_EQ(fields["issuer"], cn);
        EXPECT_EQ(fields["version"], 3);
        const auto sans = nlohmann::json::array({nlohmann::json::array({c.san_kind, c.host}),
                                                 nlohmann::json::array({"DNS", "localhost"}),
                                                 nlohmann::json::array({"IP Address", "127.0.0.1"})});
        EXPECT_EQ(fields["subjectAltName"], sans);
    }
}

TEST_F(SelfSigned, CommonNameIsAUtf8StringEvenPastSixtyFourBytes) {
    const std::string host = std::string(70, 'a') + ".example";
    const auto fields = generate_and_decode(host);
    EXPECT_EQ(fields["subject"][0][0][1], host);
    const std::string parsed = capture("openssl asn1parse -in " + cert().string());
    EXPECT_NE(parsed.find("UTF8STRING        :" + host), std::string::npos) << parsed;
}

TEST_F(SelfSigned, RefusesHostsThatAreNeitherAnAddressNorAnAsciiName) {
    const std::pair<const char*, const char*> cases[] = {
        {"300.1.1.1", "300.1.1.1 is not a valid IP address"},
        {"1.2.3.256", "1.2.3.256 is not a valid IP address"},
        {"01.2.3.4", "01.2.3.4 is not a valid IP address"},  // a leading zero reads as octal
        {"\xd9\xa1.\xd9\xa2.\xd9\xa3.\xd9\xa4", "\xd9\xa1.\xd9\xa2.\xd9\xa3.\xd9\xa4 is not a valid IP address"},
        {"h\xc3\xb4te.example", "h\xc3\xb4te.example is not a DNS name"},
        {"1.2.3.\xc2\xbd.x", "1.2.3.\xc2\xbd.x is not a DNS name"},
    };
    for (const auto& [host, message] : cases) {
        auto made = generate_self_signed_cert(host);
        ASSERT_FALSE(made.ok()) << host;
        EXPECT_EQ(made.error().text(), message);
    }
}

TEST_F(SelfSigned, ValidFromTheUtcDateFor825Days) {
    struct Case {
        std::chrono::system_clock::time_point now;
        const char* not_before;
        const char* not_after;
    };
    const Case cases[] = {
        {utc(2026, 12, 19, 15, 30), "Dec 19 00:00:00 2026 GMT", "Mar 23 00:00:00 2029 GMT"},
        {utc(2024, 2, 29, 23, 59), "Feb 29 00:00:00 2024 GMT", "Jun  3 00:00:00 2026 GMT"},
        {utc(2049, 12, 31, 0, 0), "Dec 31 00:00:00 2049 GMT", "Apr  4 00:00:00 2052 GMT"},
    };
    // A zone far from UTC: the dates must not follow it.
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.not_before);
        auto made = generate_self_signed_cert_at("vesk.example", c.now);
        ASSERT_TRUE(made.ok()) << made.error().text();
        const auto fields = decode(*made);
        EXPECT_EQ(fields["notBefore"], c.not_before);
        EXPECT_EQ(fields["notAfter"], c.not_after);
    }
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(SelfSigned, TodayComesFromTheSystemClock) {
    const auto before = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    auto made = generate_self_signed_cert("vesk.example");
    const auto after = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    ASSERT_TRUE(made.ok()) << made.error().text();
    write_file(cert(), made->cert_pem);
    const std::string dates = capture("openssl x509 -noout -dateopt iso_8601 -startdate -in " + cert().string());
    const auto text_of = [](std::chrono::sys_days d) {
        const std::chrono::year_month_day ymd(d);
        char buf[32];
        std::snprintf(buf, sizeof buf, "notBefore=%04d-%02u-%02u 00:00:00Z\n", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        return std::string(buf);
    };
    EXPECT_TRUE(dates == text_of(before) || dates == text_of(after)) << dates;
}

TEST_F(SelfSigned, CarriesOnlyTheServerUsagesSignedWithEcdsaP256) {
    auto made = generate_self_signed_cert("vesk.example");
    ASSERT_TRUE(made.ok()) << made.error().text();
    write_file(cert(), made->cert_pem);
    write_file(key(), made->key_pem);
    const std::string text = capture("openssl x509 -noout -text -in " + cert().string());
    for (const char* expected : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
                                 "Public Key Algorithm: id-ecPublicKey", "ASN1 OID: prime256v1",
                                 "X509v3 Key Usage: critical\n                Digital Signature\n",
                                 "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
                                 "X509v3 Subject Alternative Name: \n"
                                 "                DNS:vesk.example, DNS:localhost, IP Address:127.0.0.1\n"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    EXPECT_EQ(text.find("Basic Constraints"), std::string::npos) << text;  // not a CA
    // The key is the certificate's own, and the certificate carries its valid signature.
    EXPECT_EQ(capture("openssl pkey -pubout -in " + key().string()),
              capture("openssl x509 -noout -pubkey -in " + cert().string()));
    EXPECT_NE(capture("openssl pkey -noout -text -in " + key().string()).find("ASN1 OID: prime256v1"),
              std::string::npos);
    EXPECT_NE(capture("openssl verify -check_ss_sig -partial_chain -trusted " + cert().string() + " " +
                      cert().string())
                  .find(": OK"),
              std::string::npos);
}

// Every line of a PEM text: ends in CR LF, base64 lines of 64 characters but the last.
void expect_crlf_pem(const std::string& pem, const std::string& label) {
    SCOPED_TRACE(label);
    ASSERT_GE(pem.size(), 2u);
    EXPECT_EQ(pem.substr(pem.size() - 2), "\r\n");
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < pem.size();) {
        const std::size_t end = pem.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(pem.substr(start, end - start));
        start = end + 2;
    }
    for (const auto& line : lines) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "a bare line end in " << line;
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----");
    EXPECT_EQ(lines.back(), "-----END " + label + "-----");
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        if (i + 2 < lines.size()) {
            EXPECT_EQ(lines[i].size(), 64u) << lines[i];
        } else {
            EXPECT_LE(lines[i].size(), 64u) << lines[i];
        }
    }
}

TEST_F(SelfSigned, PemTextsEndEveryLineWithCrLf) {
    auto made = generate_self_signed_cert("vesk.example");
    ASSERT_TRUE(made.ok()) << made.error().text();
    expect_crlf_pem(made->cert_pem, "CERTIFICATE");
    expect_crlf_pem(made->key_pem, "PRIVATE KEY");  // unencrypted PKCS#8
}

TEST_F(SelfSigned, EveryCallDrawsAFreshPositiveSerialAndKey) {
    constexpr int kRuns = 24;  // an uncleared top bit would show in about half of them
    std::set<std::string> keys;
    std::string paths;
    for (int i = 0; i < kRuns; ++i) {
        auto made = generate_self_signed_cert("vesk.example");
        ASSERT_TRUE(made.ok()) << made.error().text();
        keys.insert(made->key_pem);
        const fs::path path = dir_ / ("cert" + std::to_string(i) + ".pem");
        write_file(path, made->cert_pem);
        paths += " " + path.string();
    }
    write_file(dir_ / "serials.py",
               "import ssl, sys\n"
               "for p in sys.argv[1:]: print(ssl._ssl._test_decode_cert(p)['serialNumber'])\n");
    const auto serials = support::split(capture("python3 " + (dir_ / "serials.py").string() + paths), '\n');
    ASSERT_EQ(serials.size(), static_cast<std::size_t>(kRuns));
    for (const auto& serial : serials) {
        // Python writes the value in hex without leading zero bytes: 16 bytes at most, top bit clear.
        ASSERT_LE(serial.size(), 32u) << serial;
        if (serial.size() == 32) {
            EXPECT_LT(std::stoi(serial.substr(0, 1), nullptr, 16), 8) << serial;
        }
    }
    EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()).size(), static_cast<std::size_t>(kRuns));
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(kRuns));
}

}  // namespace
}  // namespace vesk
