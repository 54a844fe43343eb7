#include "base/hostcheck.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;

struct HostCase {
    std::string text;
    bool valid;
};

TEST(HostCheck, AcceptsNamesAndLiteralsOnly) {
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    const std::vector<HostCase> cases = {
        // DNS names
        {"localhost", true},
        {"node.tail1234.ts.net", true},
        {"ip-10-0-0-5.ec2.example", true},
        {"EC2-Host.Example", true},
        {"a", true},
        {"1a.example", true},
        {"host.123a", true},
        {label63 + ".example", true},
        {name253, true},
        {name253 + "b", false},            // 254 bytes
        {std::string(64, 'a') + ".x", false},  // label over 63
        {"", false},
        {".", false},
        {"a.", false},                     // discovery strips trailing dots; nothing else adds one
        {".a", false},
        {"a..b", false},
        {"-a.example", false},
        {"a-.example", false},
        {"under_score.example", false},
        {"caf\xc3\xa9.example", false},    // not ASCII: would need punycode in a link
        {"1.2.3", false},                  // all-digit last label: a malformed number, not a name
        {"host.123", false},
        // Texts that would change the link around the host
        {"evil.example/#x", false},
        {"evil.example:8443", false},
        {"user@evil.example", false},
        {"evil.example?x=1", false},
        {"evil example", false},
        {"evil.example\n", false},
        {"evil.example\r\nX: y", false},
        {std::string("evil\0.example", 13), false},
        {"[::1]", false},
        {"%65vil.example", false},
        {"evil.example\\x", false},
        // IPv4
        {"127.0.0.1", true},
        {"10.77.0.2", true},
        {"255.255.255.255", true},
        {"0.0.0.0", true},
        {"256.1.1.1", false},
        {"1.2.3.4.5", false},
        {"01.2.3.4", false},
        {"1.2.3.", false},
        {"1.2.3.4 ", false},
        {"+1.2.3.4", false},
        // IPv6
        {"::", true},
        {"::1", true},
        {"fe80::1", true},
        {"2001:DB8::a:b", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7::", true},
        {"::2:3:4:5:6:7:8", true},
        {"::ffff:192.0.2.1", true},
        {"1:2:3:4:5:6:192.0.2.1", true},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1::2::3", false},
        {":::", false},
        {"1:2", false},
        {"12345::", false},
        {"1:", false},
        {":1", false},
        {"g::1", false},
        {"fe80::1%eth0", false},
        {"::ffff:256.0.2.1", false},
        {"1:2:3:4:5:6:7:192.0.2.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_host_text(c.text), c.valid) << "'" << c.text << "'";
    }
}

// IP literal verdicts against Python's ipaddress module, on many strings built from the
// characters of IP texts. Python allows an IPv6 zone ("%..."); none of the strings has one.
TEST(HostCheck, IpLiteralsAgreeWithPython) {
#if defined(_WIN32)
    GTEST_SKIP() << "the oracle is the Linux python3, whose output a Windows program does not get";
#else
    std::mt19937 rng(20240611);
    const std::vector<std::string> pieces = {"0", "1", "9", "25", "255", "256", "01", "a", "F",
                                             "ffff", "12345", "abcd", ":", "::", ".", "1.2.3.4",
                                             "192.0.2.1", ""};
    std::vector<std::string> texts;
    for (int i = 0; i < 6000; ++i) {
        std::string text;
        int n = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
        texts.push_back(text);
    }
    // Forms that random joining seldom builds.
    for (int groups = 0; groups <= 9; ++groups) {
        for (int gap = -1; gap <= groups; ++gap) {
            std::string text;
            for (int g = 0; g < groups; ++g) {
                if (g == gap) text += "::";
                else if (g > 0) text += ":";
                text += std::to_string(g + 1);
            }
            if (gap == groups) text += "::";
            texts.push_back(text);
            texts.push_back(text + ":1.2.3.4");
        }
    }

    char pattern[] = "/tmp/vesk-hostcheck-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path dir = pattern;
    {
        std::ofstream out(dir / "in.txt");
        for (const auto& t : texts) out << t << "\n";
    }
    std::string script =
        "import ipaddress,sys\n"
        "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
        "    try:\n"
        "        a = ipaddress.ip_address(line); print('4' if a.version == 4 else '6')\n"
        "    except ValueError:\n"
        "        print('-')\n";
    {
        std::ofstream out(dir / "oracle.py");
        out << script;
    }
    std::string command = "python3 '" + (dir / "oracle.py").string() + "' '" + (dir / "in.txt").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string verdicts;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) verdicts.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0);
    fs::remove_all(dir);

    ASSERT_EQ(verdicts.size(), texts.size() * 2);
    int agreed_valid = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        char expected = verdicts[i * 2];
        char got = is_ipv4_literal(texts[i]) ? '4' : is_ipv6_literal(texts[i]) ? '6' : '-';
        EXPECT_EQ(got, expected) << "'" << texts[i] << "'";
        if (expected != '-') ++agreed_valid;
    }
    EXPECT_GT(agreed_valid, 100);  // the strings reach both verdicts often enough
#endif
}

}  // namespace
}  // namespace vesk
