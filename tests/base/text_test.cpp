#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/python_oracle.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr char32_t kMaxCodePoint = 0x10FFFF;

using support::hex;
using support::run_python;

std::string fault_code(const std::optional<Utf8Fault>& f) {
    if (!f) return "-";
    if (f->incomplete) return "I" + std::to_string(f->index);
    return "S" + std::to_string(f->length) + "@" + std::to_string(f->index);
}

// Byte strings that stress the decoder: pieces of valid characters of every length, lone lead
// and continuation bytes, the boundary bytes of the second-byte ranges, cut-off sequences.
std::vector<std::string> random_byte_strings(std::size_t count) {
    std::mt19937 rng(20240611);
    static constexpr unsigned char kInteresting[] = {
        0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
        0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string s;
        const std::size_t pieces = rng() % 12;
        for (std::size_t p = 0; p < pieces; ++p) {
            switch (rng() % 4) {
                case 0:
                    s.push_back(static_cast<char>(kInteresting[rng() % sizeof kInteresting]));
                    break;
                case 1:
                    s.push_back(static_cast<char>(rng() % 256));
                    break;
                case 2: {  // a valid character, sometimes cut short
                    std::string c;
                    char32_t cp = rng() % (kMaxCodePoint + 1);
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x10000 + cp;
                    append_utf8(cp, c);
                    if (rng() % 3 == 0) c.resize(rng() % c.size());
                    s += c;
                    break;
                }
                default:
                    s += "ab";
                    break;
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

// For each line of hex bytes: the hex of the "replace" decoding, its length in characters, and
// the first fault ("-", "I<start>" for a cut-off end, "S<len>@<start>" otherwise).
constexpr const char* kDecodeOracle = R"PY(
import sys
for line in sys.stdin.read().split("\n")[:-1]:
    b = bytes.fromhex(line)
    s = b.decode("utf-8", "replace")
    try:
        b.decode("utf-8")
        fault = "-"
    except UnicodeDecodeError as e:
        if e.reason == "unexpected end of data":
            fault = "I%d" % e.start
        else:
            fault = "S%d@%d" % (e.end - e.start, e.start)
    print(s.encode("utf-8").hex() or "-", len(s), fault)
)PY";

TEST(Utf8, DecodingMatchesPythonReplaceOnRandomBytes) {
    VESK_SKIP_WITHOUT_PYTHON();
    const auto cases = random_byte_strings(20000);
    std::string input;
    for (const auto& c : cases) input += hex(c) + "\n";
    std::istringstream oracle(run_python(kDecodeOracle, input));
    for (const auto& bytes : cases) {
        std::string want_hex, want_fault;
        std::size_t want_len = 0;
        ASSERT_TRUE(oracle >> want_hex >> want_len >> want_fault) << hex(bytes);
        if (want_hex == "-") want_hex.clear();
        SCOPED_TRACE(hex(bytes));
        EXPECT_EQ(hex(utf8_lossy(bytes)), want_hex);
        EXPECT_EQ(utf8_length(bytes), want_len);
        EXPECT_EQ(fault_code(utf8_validate(bytes)), want_fault);

        // Walking with utf8_next and re-encoding gives the same text, one step per character.
        std::string walked;
        std::size_t steps = 0;
        for (std::size_t pos = 0; pos < bytes.size(); ++steps) {
            const std::size_t before = pos;
            append_utf8(utf8_next(bytes, pos), walked);
            ASSERT_GT(pos, before);
            ASSERT_LE(pos, bytes.size());
        }
        EXPECT_EQ(hex(walked), want_hex);
        EXPECT_EQ(steps, want_len);
    }
}

TEST(Utf8, ReplacementPerMaximalSubpart) {
    struct Case {
        std::string_view bytes;
        std::string_view lossy;
    };
    const Case cases[] = {
        {"\xe2\x82", "\uFFFD"},                        // cut off: one replacement
        {"\xf0\x80", "\uFFFD\uFFFD"},                  // F0 80 is no prefix of any character
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},        // surrogate
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD"},        // overlong
        {"\xc0\xaf", "\uFFFD\uFFFD"},
        {"\xf0\x90\x80" "a", "\uFFFD" "a"},
        {"a\xff" "b", "a\uFFFD" "b"},
        {"\xe2\x82\xac", "\u20AC"},
        {"\xf0\x9f\x98\x80", "\U0001F600"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << hex(c.bytes);
    }
}

TEST(Utf8, ValidateNamesTheFirstFaultAsTheStateFileReportsIt) {
    struct Case {
        std::string_view bytes;
        std::string_view text;  // "" when valid
    };
    const Case cases[] = {
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xe2\x82" "a", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xf0\x90\x80" "a", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // not incomplete
        {"0123456789\xc3", "incomplete utf-8 byte sequence from index 10"},
        {"\xc3\xa9\xc3\xa9\xff\xff", "invalid utf-8 sequence of 1 bytes from index 4"},
        // Characters between single ASCII bytes, then an ASCII stretch, then the fault.
        {"\xc3\xa9" "a" "\xc3\xa9" "bcdefghij" "\xc3\xa9\xe2\x82" "x",
         "invalid utf-8 sequence of 2 bytes from index 16"},
        {"\xe4\xb8\xad" "a" "\xe4\xb8", "incomplete utf-8 byte sequence from index 4"},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto fault = utf8_validate(c.bytes);
        EXPECT_EQ(fault ? fault->text() : "", c.text) << hex(c.bytes);
    }
}

TEST(Utf8, ValidateFindsFaultsPastLongAsciiRuns) {
    // The word-at-a-time ASCII scan must stop on a high byte at any offset.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string s(48, 'x');
        s[at] = '\x80';
        const auto fault = utf8_validate(s);
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->index, at);
        EXPECT_EQ(utf8_length(s), 48u);
        EXPECT_EQ(utf8_lossy(s), std::string(at, 'x') + "\uFFFD" + std::string(47 - at, 'x'));
    }
}

TEST(Utf8, EveryScalarValueRoundTrips) {
    std::string all;
    for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        append_utf8(cp, all);
    }
    EXPECT_FALSE(utf8_validate(all));
    EXPECT_EQ(utf8_lossy(all), all);
    std::size_t pos = 0;
    for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        ASSERT_EQ(utf8_next(all, pos), cp);
    }
    EXPECT_EQ(pos, all.size());
}

TEST(Utf8, AppendEncodesBoundariesAndReplacesNonScalars) {
    struct Case {
        char32_t cp;
        std::string_view utf8;
    };
    const Case cases[] = {
        {0x00, std::string_view("\0", 1)}, {0x7F, "\x7f"},         {0x80, "\xc2\x80"},
        {0x7FF, "\xdf\xbf"},               {0x800, "\xe0\xa0\x80"}, {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"},     {0x10FFFF, "\xf4\x8f\xbf\xbf"},
        {0xD800, "\uFFFD"},                {0xDFFF, "\uFFFD"},     {0x110000, "\uFFFD"},
        {0xFFFFFFFF, "\uFFFD"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_utf8(c.cp, out);
        EXPECT_EQ(out, c.utf8) << std::hex << static_cast<std::uint32_t>(c.cp);
    }
}

TEST(Utf8, PrefixBytesCountsCharactersAndInvalidSubparts) {
    const std::string_view text = "a\xc3\xa9\xe2\x82\xac\xff\xf0\x9f\x98\x80" "\xe2\x82";
    const std::size_t want[] = {0, 1, 3, 6, 7, 11, 13, 13, 13};
    for (std::size_t n = 0; n < std::size(want); ++n)
        EXPECT_EQ(utf8_prefix_bytes(text, n), want[n]) << n;
    EXPECT_EQ(utf8_length(text), 6u);
}

// A line per code point class: "." unassigned in python's Unicode, else three flags
// (Python white space, numeric category, East Asian W/F).
constexpr const char* kPropertyOracle = R"PY(
import sys, unicodedata as u
out = []
for c in range(0x110000):
    ch = chr(c)
    cat = u.category(ch)
    if cat == "Cn":
        out.append(".")
        continue
    bits = (ch.isspace(), cat in ("Nd", "Nl", "No"), u.east_asian_width(ch) in ("W", "F"))
    out.append(chr(ord("0") + bits[0] + 2 * bits[1] + 4 * bits[2]))
sys.stdout.write("".join(out))
)PY";

TEST(UnicodeTables, AgreeWithPythonOnEveryCharacterItKnows) {
    VESK_SKIP_WITHOUT_PYTHON();
    // Python's own Unicode is older than the tables; characters it does not know are skipped.
    const std::string flags = run_python(kPropertyOracle, "");
    ASSERT_EQ(flags.size(), kMaxCodePoint + 1);
    std::size_t compared = 0;
    for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
        const char f = flags[cp];
        if (f == '.') {
            // Python's str.strip() set is fixed; it holds no unassigned code point.
            ASSERT_FALSE(is_python_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
            continue;
        }
        const int bits = f - '0';
        const bool py_space = bits & 1;
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(cp));
        ASSERT_EQ(is_python_space(cp), py_space);
        ASSERT_EQ(is_unicode_white_space(cp), py_space && !(cp >= 0x1C && cp <= 0x1F));
        ASSERT_EQ(is_numeric_category(cp), (bits & 2) != 0);
        ASSERT_EQ(is_east_asian_wide(cp), (bits & 4) != 0);
        ++compared;
    }
    EXPECT_GT(compared, 280000u);
}

TEST(UnicodeTables, KnownCharacters) {
    struct Case {
        char32_t cp;
        bool numeric;
        bool wide;
    };
    const Case cases[] = {
        {U'7', true, false},     {U'a', false, false},   {0x0660, true, false},  // ARABIC-INDIC ZERO
        {0x00B2, true, false},   {0x00BD, true, false},  {0x2167, true, false},  // ², ½, Ⅷ
        {0x4E00, false, true},   {0x4E8C, false, true},  // CJK 一, 二: letters, not numbers
        {0x1F600, false, true},  {0x3000, false, true},  {0xFF21, false, true},  // 😀, fullwidth
        {0xFF10, true, true},    {0xAC00, false, true},  {0x20000, false, true},
        {0x3FFFD, false, true},  {0x2FFFE, false, false}, {0x00E9, false, false},
        {0x10D40, true, false},  // GARAY DIGIT ZERO, new in Unicode 16.0
        {0x11F50, true, false},  // KAWI DIGIT ZERO, new in Unicode 15.0
        {kMaxCodePoint, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c.cp));
        EXPECT_EQ(is_numeric_category(c.cp), c.numeric);
        EXPECT_EQ(is_east_asian_wide(c.cp), c.wide);
    }
    EXPECT_TRUE(is_python_space(0x1C));
    EXPECT_FALSE(is_unicode_white_space(0x1C));
    EXPECT_TRUE(is_unicode_white_space(0x3000));
    EXPECT_FALSE(is_unicode_white_space(0x200B));  // ZERO WIDTH SPACE is no white space
    EXPECT_FALSE(is_unicode_white_space(0xFEFF));
}

TEST(Trim, UnicodeAndSlash) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case unicode_cases[] = {
        {"  claude\t\n", "claude"},
        {"\u3000\u00A0codex\u2029", "codex"},
        {"\x1c" "a\x1f", "\x1c" "a\x1f"},        // U+001C..U+001F are not White_Space
        {" a b ", "a b"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},
        {" \xff ", "\xff"},                       // invalid bytes are kept, not trimmed
        {" \u0085\u1680 ", ""},
        {"", ""},
    };
    for (const auto& c : unicode_cases) EXPECT_EQ(unicode_trim(c.in), c.out) << hex(c.in);
    const Case slash_cases[] = {
        {"/a/b/", "a/b"}, {"///x", "x"}, {"x", "x"}, {"///", ""}, {"", ""}, {" /a/ ", " /a/ "},
    };
    for (const auto& c : slash_cases) EXPECT_EQ(slash_trim(c.in), c.out) << c.in;
}

TEST(Trim, ResultIsAViewIntoTheArgument) {
    const std::string text = " \u3000key\u3000 ";
    const std::string_view trimmed = unicode_trim(text);
    EXPECT_EQ(trimmed, "key");
    EXPECT_EQ(trimmed.data(), text.data() + 4);
}

TEST(PySplitlines, AsPythonStrSplitlines) {
    VESK_SKIP_WITHOUT_PYTHON();
    const std::vector<std::string> samples = {
        "", "a", "a\n", "\n", "a\n\nb", "a\r\nb", "a\rb", "\r\r\n\n", "x\x0by\x0cz", "1\x1c" "2\x1d" "3\x1e" "4\x1f",
        "p\u0085q\u2028r\u2029s", "bad\xff\r\xc3", "trailing\u2029", "\u2028",
    };
    std::string input, got;
    for (const std::string& sample : samples) {
        input += hex(sample) + "\n";
        for (std::string_view line : py_splitlines(sample)) got += hex(line) + ",";
        got += "\n";
    }
    const std::string want = run_python(
        "import sys\n"
        "for h in sys.stdin.read().split('\\n')[:-1]:\n"
        "    text = bytes.fromhex(h).decode('utf-8', 'surrogateescape')\n"
        "    print(''.join(line.encode('utf-8', 'surrogateescape').hex() + ',' for line in text.splitlines()))\n",
        input);
    EXPECT_EQ(got, want);
}

TEST(LowerForAsciiKey, LowersAsciiAndTheKelvinSignOnly) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"Claude", "claude"},
        {"CODEX-2", "codex-2"},
        {"\u212Aimi", "kimi"},              // KELVIN SIGN lower-cases to "k"
        {"\u00C9t\u00C9", "\u00C9t\u00C9"},  // non-ASCII upper case is kept
        {"\u0130", "\u0130"},              // its lower case is not ASCII
        {"A\xff\xe2\x84", "a\xff\xe2\x84"},  // invalid bytes pass through
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_for_ascii_key(c.in), c.out) << hex(c.in);
}

TEST(UnicodeLower, AgreesWithPythonOnEveryCharacter) {
    VESK_SKIP_WITHOUT_PYTHON();
    // Every scalar value but the surrogates, each followed by a line feed; Python lower-cases
    // the same text, and both are compared line by line.
    std::string all;
    for (char32_t cp = 1; cp <= kMaxCodePoint; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp == '\n') continue;
        append_utf8(cp, all);
        all.push_back('\n');
    }
    const std::string expected = run_python(
        "import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').lower().encode('utf-8'))\n",
        all);
    const std::string got = unicode_lower(all);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(unicode_lower("C:\\Users\\\u0418\u0432\u0430\u043D\\VESK.EXE"),
              "c:\\users\\\u0438\u0432\u0430\u043D\\vesk.exe");
    EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
    EXPECT_EQ(unicode_lower("A\xff"), "a\uFFFD");
}

TEST(AsciiCase, LowersAndComparesAsciiLettersOnly) {
    EXPECT_EQ(ascii_lower("CMD.Exe \u00C9"), "cmd.exe \u00C9");
    EXPECT_TRUE(ascii_iequal("C:\\Tools\\VESK.EXE", "c:\\tools\\vesk.exe"));
    EXPECT_FALSE(ascii_iequal("\u00C9", "\u00E9"));
    EXPECT_FALSE(ascii_iequal("cmd", "cmd.exe"));
    EXPECT_FALSE(ascii_iequal("\u212A", "k"));
}

TEST(Utf16Le, MatchesPythonIncludingSurrogatePairs) {
    VESK_SKIP_WITHOUT_PYTHON();
    const std::string text = "a\u00E9\u20AC\U0001F600<&>";
    const std::string expected = run_python(
        "import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').encode('utf-16-le'))\n",
        text);
    EXPECT_EQ(hex(utf16le_encode(text)), hex(expected));
    EXPECT_EQ(hex(utf16le_encode("\xff")), "fdff");
    EXPECT_EQ(utf16le_encode(""), "");
}

// Lines in, the same lines lowered by python3's str.lower() out.
constexpr const char* kLowerOracle = R"(import sys
lines = sys.stdin.buffer.read().decode().split('\n')
sys.stdout.buffer.write('\n'.join(l.lower() for l in lines).encode())
)";

std::string lower_each_line(const std::string& lines) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = lines.find('\n', pos);
        out += unicode_lower(std::string_view(lines).substr(pos, end - pos));
        if (end == std::string::npos) return out;
        out += '\n';
        pos = end + 1;
    }
}

TEST(UnicodeLower, CapitalSigmaTakesItsFinalFormAtTheEndOfAWord) {
    VESK_SKIP_WITHOUT_PYTHON();
    // Words of capital sigmas between letters, case-ignorable marks, apostrophes, digits,
    // blanks and other Greek capitals, in random order: the final form depends on the
    // neighbours on both sides, across the ignorable ones.
    static constexpr const char* kPieces[] = {
        "\u03A3", "\u03A3", "A", "\u0391", "\u0307", "'", "\u00B7", "1", " ", "\u02B0",
        "\u1F88", "\u00AA", "\u2160", "-", "\u0345", "\u00DF", "\xCC\x81"};
    std::mt19937 rng(3);
    std::string lines;
    for (int i = 0; i < 4000; ++i) {
        const int length = 1 + static_cast<int>(rng() % 7);
        for (int k = 0; k < length; ++k) lines += kPieces[rng() % std::size(kPieces)];
        lines += '\n';
    }
    EXPECT_EQ(lower_each_line(lines), run_python(kLowerOracle, lines));

    EXPECT_EQ(unicode_lower("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
    EXPECT_EQ(unicode_lower("\u03A3"), "\u03C3");               // no cased letter before it
    EXPECT_EQ(unicode_lower("A\u03A3'B"), "a\u03C3'b");         // a cased letter follows
    EXPECT_EQ(unicode_lower("\u0130X"), "i\u0307x");
    EXPECT_EQ(unicode_lower("A\xFF\xE2\x84\u03A3"), "a\uFFFD\uFFFD\u03C3");  // U+FFFD is not cased
    EXPECT_EQ(unicode_lower("\xEF\xBF\xBD" "A"), "\xEF\xBF\xBD" "a");
}

}  // namespace
}  // namespace vesk
