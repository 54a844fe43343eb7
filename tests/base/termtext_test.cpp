// Terminal-safe text against python3, and column fitting by East Asian Width.
#include "base/termtext.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_oracle.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using support::hex;
using support::run_python;

const std::string kFffd = "\xef\xbf\xbd";

TEST(TerminalSafeText, Table) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"", ""},
        {"Kitchen tablet", "Kitchen tablet"},
        {"a\x1b[31mb", "a" + kFffd + "[31mb"},                   // ESC
        {std::string("\0x", 2), kFffd + "x"},                    // NUL
        {"\t\r\n", kFffd + kFffd + kFffd},
        {"\x1f \x7f", kFffd + " " + kFffd},                      // last C0, DEL
        {"\xc2\x80\xc2\x9b\xc2\x9f", kFffd + kFffd + kFffd},     // C1: first, CSI, last
        {"\xc2\xa0\xe2\x80\xa8\xe2\x80\x8b", "\xc2\xa0\xe2\x80\xa8\xe2\x80\x8b"},  // kept
        {"\xe6\x97\xa5\xf0\x9f\x98\x80", "\xe6\x97\xa5\xf0\x9f\x98\x80"},
        {"\xef\xbf\xbd", kFffd},
        {"a\xff" "b", "a" + kFffd + "b"},                        // invalid byte
        {"\xe6\x97", kFffd},                                     // cut-off sequence
    };
    for (const auto& c : cases) EXPECT_EQ(hex(terminal_safe_text(c.in)), hex(c.want)) << hex(c.in);
}

// Python: decode with "replace" (one U+FFFD per maximal subpart), then every control
// character replaced.
constexpr const char* kSafeOracle = R"(
import sys
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    raw = bytes.fromhex(line[1:])
    text = raw.decode("utf-8", "replace")
    safe = "".join("\ufffd" if ord(c) <= 0x1f or 0x7f <= ord(c) <= 0x9f else c for c in text)
    print("x" + safe.encode("utf-8").hex())
)";

TEST(TerminalSafeText, MatchesPythonOnRandomTexts) {
    VESK_SKIP_WITHOUT_PYTHON();
    const std::vector<std::string> pieces = {
        "a", " ", "~", "\x1b", "\x07", "\n", "\x7f", std::string(1, '\0'), "\xc2\x85",
        "\xc2\x9f", "\xc2\xa0", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xef\xbf\xbd",
        "\xff", "\x80", "\xc2", "\xe6\x97", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf",
    };
    std::mt19937 rng(141);
    std::vector<std::string> cases;
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        const int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
        cases.push_back(s);
        input += "x" + hex(s) + "\n";
    }
    std::istringstream oracle(run_python(kSafeOracle, input));
    for (const auto& s : cases) {
        std::string want;
        ASSERT_TRUE(oracle >> want);
        EXPECT_EQ("x" + hex(terminal_safe_text(s)), want) << hex(s);
    }
}

TEST(FitWidth, Table) {
    std::string thirty_wide, eleven_wide;
    for (int i = 0; i < 30; ++i) thirty_wide += "\xe6\x97\xa5";
    for (int i = 0; i < 11; ++i) eleven_wide += "\xe6\x97\xa5";
    struct Case {
        std::string in;
        std::size_t width;
        std::string want;
    };
    const Case cases[] = {
        {"ID", 10, "ID        "},
        {"", 7, "       "},
        {"", 0, ""},
        {"abcdefghijklmnopqrstuvwxy", 22, "abcdefghijklmnopqrstuv"},
        {thirty_wide, 22, eleven_wide},
        {"123456789\xe6\x97\xa5", 10, "123456789 "},              // wide char would pass 10
        {"12345678\xe6\x97\xa5" "x", 10, "12345678\xe6\x97\xa5"},  // ends exactly at 10
        {"\xef\xbc\xa1" "b", 3, "\xef\xbc\xa1" "b"},              // U+FF21 fullwidth: 2
        {"\xe1\x84\x80", 1, " "},                                 // U+1100 Hangul jamo: 2
        {"\xe1\x83\xbf" "a", 2, "\xe1\x83\xbf" "a"},              // U+10FF: narrow
        {"\xf0\x9f\x98\x80", 2, "\xf0\x9f\x98\x80"},              // U+1F600 emoji: wide
        {"\xf0\xb0\x80\x80", 3, "\xf0\xb0\x80\x80 "},             // U+30000: wide
        {"e\xcc\x81" "x", 2, "e\xcc\x81"},                        // combining mark: 1
        {"\xe2\x80\x8b" "a", 1, "\xe2\x80\x8b"},                  // zero-width space: 1
        {"\xef\xbf\xbd\xef\xbf\xbd", 1, "\xef\xbf\xbd"},          // U+FFFD: 1
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(fit_width(c.in, c.width)), hex(c.want)) << hex(c.in) << " " << c.width;
}

}  // namespace
}  // namespace vesk
