#include "base/pytext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/python_oracle.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using support::have_python;
using support::run_python;
using support::split;

std::string utf8(char32_t cp) {
    std::string s;
    append_utf8(cp, s);
    return s;
}

double from_bits(std::uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

Json J(const char* text) { return Json::parse(text); }

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// ---------------------------------------------------------------------------------------------
// Float text

TEST(JsonFloatRepr, Table) {
    struct Case {
        double x;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.5, "0.5"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-1.5e-7, "-1.5e-07"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e22, "1e+22"},
        {std::nextafter(1e-4, 0.0), "9.999999999999999e-05"},
        {5e-324, "5e-324"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {123456789.0, "123456789.0"},
        {1.5e300, "1.5e+300"},
        {-2.5e-100, "-2.5e-100"},
        {kNaN, "NaN"},
        {-kNaN, "NaN"},
        {kInf, "Infinity"},
        {-kInf, "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_float_repr(c.x), c.text) << c.text;
    std::string out = "x";
    append_json_float_repr(2.0, out);
    EXPECT_EQ(out, "x2.0");
}

// Shortest round-trip digits and Python's layout, against float.__repr__ over random bit
// patterns, subnormals and the neighbourhoods of the powers of ten where the layout switches.
TEST(JsonFloatRepr, MatchesPythonRepr) {
    if (!have_python()) GTEST_SKIP() << "python3 is not available";
    std::mt19937_64 rng(12345);
    std::vector<double> xs;
    for (int i = 0; i < 60000; ++i) xs.push_back(from_bits(rng()));
    for (int i = 0; i < 10000; ++i) xs.push_back(from_bits(rng() & 0x800FFFFFFFFFFFFFULL));
    for (int e = -330; e <= 310; ++e) {
        const double p = std::pow(10.0, e);
        xs.insert(xs.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, kInf), -p});
    }
    for (int i = 0; i < 10000; ++i) {
        xs.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 20000001) - 10000000) /
                     std::pow(10.0, static_cast<double>(rng() % 12)));
    }
    // Decimals of 1 to 17 significant digits at every scale, where the quick digit search and
    // the general one meet.
    for (int i = 0; i < 40000; ++i) {
        const std::uint64_t digits = rng() % static_cast<std::uint64_t>(std::pow(10.0, 1 + rng() % 17));
        const double scale = std::pow(10.0, static_cast<double>(static_cast<int>(rng() % 60) - 40));
        const double x = static_cast<double>(digits) * scale;
        xs.push_back(x);
        xs.push_back(std::nextafter(x, kInf));
    }
    std::string input;
    for (double x : xs) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        input += std::to_string(b) + "\n";
    }
    const char* script = R"PY(
import json, struct, sys
out = []
for line in sys.stdin.read().split():
    out.append(json.dumps(struct.unpack('<d', struct.pack('<Q', int(line)))[0]))
sys.stdout.write('\n'.join(out) + '\n')
)PY";
    const auto expected = split(run_python(script, input), '\n');
    ASSERT_EQ(expected.size(), xs.size());
    int failures = 0;
    for (std::size_t i = 0; i < xs.size() && failures < 10; ++i) {
        if (json_float_repr(xs[i]) != expected[i]) {
            ++failures;
            ADD_FAILURE() << "ours " << json_float_repr(xs[i]) << " python " << expected[i];
        }
    }
}

// ---------------------------------------------------------------------------------------------
// repr() and str()

TEST(PyRepr, Strings) {
    struct Case {
        std::string text;
        std::string repr;
    };
    const Case cases[] = {
        {"", "''"},
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"\t\n\r\\", "'\\t\\n\\r\\\\'"},
        {std::string("\0", 1), "'\\x00'"},
        {"\x07\x7f", "'\\x07\\x7f'"},
        {"\x1b[0m", "'\\x1b[0m'"},
        {utf8(0x80) + utf8(0x9F) + utf8(0xA0), "'\\x80\\x9f\\xa0'"},
        {utf8(0xA1) + "é" + utf8(0x4E2D) + utf8(0x1F600), "'" + utf8(0xA1) + "é" + utf8(0x4E2D) + utf8(0x1F600) + "'"},
        // Passed through unchanged, unlike Python, which escapes them as non-printable.
        {utf8(0xAD) + utf8(0x2028) + utf8(0xFEFF), "'" + utf8(0xAD) + utf8(0x2028) + utf8(0xFEFF) + "'"},
        // Invalid UTF-8 (only values built in code hold it) reads as U+FFFD.
        {"a\xff" "b", "'a" + utf8(0xFFFD) + "b'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_repr_str(c.text), c.repr) << c.text;
        EXPECT_EQ(py_repr(Json(c.text)), c.repr);
    }
}

TEST(PyRepr, Values) {
    Json obj = Json::object();
    obj["k"] = Json::array({1.0});
    struct Case {
        Json value;
        std::string repr;
    };
    const Case cases[] = {
        {J("[1, \"a\", null, true]"), "[1, 'a', None, True]"},
        {obj, "{'k': [1.0]}"},
        {Json(false), "False"},
        {Json(kNaN), "nan"},
        {Json(-kNaN), "nan"},
        {Json(kInf), "inf"},
        {Json(-kInf), "-inf"},
        {Json(1e16), "1e+16"},
        {Json(-0.0), "-0.0"},
        {Json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {J(R"({"a": {}, "b": [[]], "it's": "x"})"), "{'a': {}, 'b': [[]], \"it's\": 'x'}"},
    };
    for (const auto& c : cases) EXPECT_EQ(py_repr(c.value), c.repr) << c.repr;

    EXPECT_EQ(py_str(Json("text")), "text");
    EXPECT_EQ(py_str(Json(nullptr)), "None");
    EXPECT_EQ(py_str(J("[\"a\"]")), "['a']");
    EXPECT_EQ(py_str(Json(2.5)), "2.5");
    EXPECT_EQ(py_str_list(J(R"(["a", 1, null, [true]])")),
              (std::vector<std::string>{"a", "1", "None", "[True]"}));
    EXPECT_TRUE(py_str_list(Json("not a list")).empty());
}

// A value built in code far deeper than any document the reader accepts is written whole.
TEST(PyRepr, DeepValueBuiltInCode) {
    constexpr std::size_t kDepth = 100000;
    Json v = Json::object();
    for (std::size_t i = 0; i < kDepth; ++i) {
        Json outer = Json::object();
        outer["k"] = std::move(v);
        v = std::move(outer);
    }
    const std::string text = py_repr(v);
    EXPECT_EQ(text.size(), kDepth * 6 + 2 + kDepth);
    EXPECT_EQ(text.substr(0, 12), "{'k': {'k': ");
}

// Where Python's repr and ours agree (texts of printable characters, controls, Latin-1),
// compare with python3 over random values.
TEST(PyRepr, MatchesPythonRepr) {
    if (!have_python()) GTEST_SKIP() << "python3 is not available";
    std::mt19937_64 rng(99);
    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto random_text = [&]() {
        std::string s;
        const std::size_t n = pick(10);
        for (std::size_t i = 0; i < n; ++i) {
            switch (pick(6)) {
                case 0: s.push_back(static_cast<char>(pick(0x20))); break;
                case 1: s += "'\"\\\x7f"[pick(4)]; break;
                case 2: {
                    char32_t c = static_cast<char32_t>(0x80 + pick(0x80));
                    append_utf8(c == 0xAD ? 0xAE : c, s);  // U+00AD differs on purpose
                    break;
                }
                case 3: append_utf8(static_cast<char32_t>(0x4E00 + pick(0x5000)), s); break;
                case 4: append_utf8(static_cast<char32_t>(0x1F600 + pick(0x40)), s); break;
                default: s.push_back(static_cast<char>(0x20 + pick(0x5F))); break;
            }
        }
        return s;
    };
    std::function<Json(int)> random_value = [&](int depth) -> Json {
        switch (depth >= 3 ? pick(5) : pick(7)) {
            case 0: return pick(3) == 0 ? Json(nullptr) : Json(pick(2) == 1);
            case 1: return pick(2) ? Json(static_cast<std::uint64_t>(rng())) : Json(-static_cast<std::int64_t>(rng() >> 1) - 1);
            case 2: return Json(from_bits(rng()));
            case 3:
            case 4: return Json(random_text());
            case 5: {
                Json a = Json::array();
                for (std::size_t i = pick(4); i > 0; --i) a.push_back(random_value(depth + 1));
                return a;
            }
            default: {
                Json o = Json::object();
                for (std::size_t i = pick(4); i > 0; --i) o[random_text()] = random_value(depth + 1);
                return o;
            }
        }
    };
    std::vector<Json> values;
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        values.push_back(random_value(0));
        input += json_dumps(values.back(), kJsonCompact) + "\n";
    }
    const char* script = R"PY(
import json, sys
out = sys.stdout.buffer
for line in sys.stdin.read().split('\n')[:-1]:
    out.write(repr(json.loads(line)).encode('utf-8') + b'\0')
)PY";
    const auto expected = split(run_python(script, input), '\0');
    ASSERT_EQ(expected.size(), values.size());
    int failures = 0;
    for (std::size_t i = 0; i < values.size() && failures < 10; ++i) {
        if (py_repr(values[i]) != expected[i]) {
            ++failures;
            ADD_FAILURE() << "ours " << py_repr(values[i]) << "\npython " << expected[i];
        }
    }
}

// ---------------------------------------------------------------------------------------------
// bool() and int()

TEST(PyBool, Table) {
    struct Case {
        Json value;
        bool truth;
    };
    const Case cases[] = {
        {Json("0"), true},        {J("[0]"), true},          {Json(kNaN), true},
        {Json(-1), true},         {Json(0.5), true},         {J("{\"a\": null}"), true},
        {Json(true), true},       {Json(0), false},          {Json(0.0), false},
        {Json(-0.0), false},      {Json(""), false},         {Json::array(), false},
        {Json::object(), false},  {Json(nullptr), false},    {Json(false), false},
        {Json(std::uint64_t{0}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(py_bool(c.value), c.truth) << py_repr(c.value);

    EXPECT_EQ(py_str_or_empty(Json(0)), "");
    EXPECT_EQ(py_str_or_empty(Json(false)), "");
    EXPECT_EQ(py_str_or_empty(Json(nullptr)), "");
    EXPECT_EQ(py_str_or_empty(Json::array()), "");
    EXPECT_EQ(py_str_or_empty(J("[0]")), "[0]");
    EXPECT_EQ(py_str_or_empty(Json("text")), "text");
}

TEST(PyInt, Table) {
    const std::optional<std::int64_t> none;
    struct Case {
        Json value;
        std::optional<std::int64_t> result;
    };
    const Case cases[] = {
        {Json(" 42 "), 42},
        {Json("\x1f" "42\x1f\x1c"), 42},
        {Json(utf8(0x3000) + "\t12" + utf8(0x2028) + utf8(0x85)), 12},
        {Json("-1_000"), -1000},
        {Json("+7"), 7},
        {Json("007"), 7},
        {Json("-0"), 0},
        {Json("0_0"), 0},
        {Json("9223372036854775807"), 9223372036854775807LL},
        {Json("-9223372036854775807"), -9223372036854775807LL},
        {Json("00000000000000000000000000001"), 1},
        {Json(2.9), 2},
        {Json(-2.9), -2},
        {Json(-0.5), 0},
        {Json(9.1e18), 9100000000000000000LL},
        {Json(true), 1},
        {Json(false), 0},
        {Json(-5), -5},
        {Json(std::uint64_t{9223372036854775807ULL}), 9223372036854775807LL},
        {Json(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min()},
        {Json(""), none},
        {Json("   "), none},
        {Json("+"), none},
        {Json("_1"), none},
        {Json("1_"), none},
        {Json("1__0"), none},
        {Json("+_1"), none},
        {Json("1.5"), none},
        {Json("0x10"), none},
        {Json("- 1"), none},
        {Json("1 2"), none},
        {Json("--1"), none},
        {Json("9223372036854775808"), none},
        {Json("-9223372036854775808"), none},
        {Json("99999999999999999999999"), none},
        // Other Unicode digits are refused (Python's int() would read them).
        {Json(utf8(0x0663)), none},
        {Json(utf8(0xFF11)), none},
        {Json(9.2e18), none},
        {Json(-9.2e18), none},
        {Json(kNaN), none},
        {Json(kInf), none},
        {Json(-kInf), none},
        {Json(std::uint64_t{9223372036854775808ULL}), none},
        {Json(nullptr), none},
        {Json::array(), none},
        {Json::object(), none},
    };
    for (const auto& c : cases) EXPECT_EQ(py_int(c.value), c.result) << py_repr(c.value);
}

// ---------------------------------------------------------------------------------------------
// Trimming and cutting

TEST(PyStrip, Table) {
    struct Case {
        std::string text;
        std::string stripped;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  a b  ", "a b"},
        {"\x1c\x1d\x1e\x1f" "x\x1f", "x"},
        {utf8(0x85) + utf8(0xA0) + "x" + utf8(0x1680) + utf8(0x2000) + utf8(0x200A), "x"},
        {utf8(0x2028) + utf8(0x2029) + utf8(0x202F) + utf8(0x205F) + utf8(0x3000) + "x", "x"},
        // Not Python white space: zero-width space, BOM, U+180E, U+200B.
        {utf8(0x200B) + "x" + utf8(0xFEFF), utf8(0x200B) + "x" + utf8(0xFEFF)},
        {" \xff ", "\xff"},
        {" é ", "é"},
    };
    for (const auto& c : cases) EXPECT_EQ(py_strip(c.text), c.stripped) << c.text;
}

TEST(TextCut, TruncateAndClean) {
    const Truncated cut = truncate_chars("héllo", 2);
    EXPECT_EQ(cut.text, "hé");
    EXPECT_TRUE(cut.cut);
    const Truncated whole = truncate_chars("ab", 2);
    EXPECT_EQ(whole.text, "ab");
    EXPECT_FALSE(whole.cut);
    EXPECT_EQ(truncate_chars(utf8(0x1F600) + utf8(0x1F601), 1).text, utf8(0x1F600));

    EXPECT_EQ(clean_text(std::string("\t hello\0world  ", 15), 300), "hello world");
    EXPECT_EQ(clean_text("a\x7f" "b" + utf8(0x85) + "c" + utf8(0x9F) + utf8(0xA0) + "d", 300),
              "a b c " + utf8(0xA0) + "d");
    // The cut comes first, so the result may be shorter than n.
    EXPECT_EQ(clean_text("ab   cd", 4), "ab");
    EXPECT_EQ(clean_text("  ", 300), "");
    EXPECT_EQ(clean_text("x\xff", 300), "x" + utf8(0xFFFD));
}

// ---------------------------------------------------------------------------------------------
// Sort keys

TEST(SortKeys, ByNameAndByNumber) {
    const Json unnamed = J("{}");
    EXPECT_TRUE(less_by_name(unnamed, J(R"({"name": "alpha"})")));
    EXPECT_FALSE(less_by_name(unnamed, J(R"({"name": "Alpha"})")));
    EXPECT_TRUE(less_by_name(J(R"({"name": "Alpha"})"), unnamed));
    EXPECT_TRUE(less_by_name(J(R"({"name": 10})"), J(R"({"name": 9})")));
    EXPECT_TRUE(less_by_name(J(R"({"name": "ab"})"), J(R"({"name": "abc"})")));
    EXPECT_FALSE(less_by_name(J(R"({"name": "x"})"), J(R"({"name": "x"})")));
    // Byte order of UTF-8 is code point order: U+FF21 before U+1F600, both after "z".
    EXPECT_TRUE(less_by_name(Json::object({{"name", "z"}}), Json::object({{"name", utf8(0xFF21)}})));
    EXPECT_TRUE(less_by_name(Json::object({{"name", utf8(0xFF21)}}),
                             Json::object({{"name", utf8(0x1F600)}})));
    EXPECT_TRUE(less_by_name(Json("not an object"), J(R"({"name": "a"})")));  // "None" < "a"

    EXPECT_EQ(number_sort_key(J(R"({"number": "3"})")), 3);
    EXPECT_EQ(number_sort_key(J(R"({"number": "x"})")), 0);
    EXPECT_EQ(number_sort_key(J("{}")), 0);
    EXPECT_EQ(number_sort_key(J(R"({"number": 2.9})")), 2);
    EXPECT_EQ(number_sort_key(J(R"({"number": true})")), 1);
    EXPECT_EQ(number_sort_key(J(R"({"number": null})")), 0);
    EXPECT_EQ(number_sort_key(J(R"({"number": -4})")), -4);
    EXPECT_EQ(number_sort_key(J("[1]")), 0);
}

// ---------------------------------------------------------------------------------------------
// Error bodies and texts

TEST(ErrorTexts, ApiError) {
    EXPECT_EQ(json_dumps(api_error("boom"), kJsonPythonDefault), R"({"ok": false, "error": "boom"})");
    EXPECT_EQ(json_dumps(api_error("工作目录不存在"), kJsonPythonDefault),
              R"({"ok": false, "error": "\u5de5\u4f5c\u76ee\u5f55\u4e0d\u5b58\u5728", "code": "cwd_missing"})");
    EXPECT_FALSE(api_error("工作目录不存在: /x").contains("code"));
    EXPECT_FALSE(api_error("").contains("code"));
}

TEST(ErrorTexts, HttpAnswers) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string detail;
        std::string message;
    };
    const Case cases[] = {
        {503, R"({"error": "down\nfor now"})", "down for now", "it answered HTTP 503: down for now"},
        {503, "", "HTTP 503", "it answered HTTP 503"},
        {503, "<html>bad gateway</html>", "HTTP 503", "it answered HTTP 503"},
        {503, R"({"error": 5})", "HTTP 503", "it answered HTTP 503"},
        {503, R"(["error"])", "HTTP 503", "it answered HTTP 503"},
        {400, R"({"error": "  \t "})", "HTTP 400", "it answered HTTP 400"},
        {401, R"({"error": "bad\u0000token\u009b"})", "bad token", "it answered HTTP 401: bad token"},
        // The service's own text equal to the fallback reads as the fallback.
        {500, R"({"error": "HTTP 500"})", "HTTP 500", "it answered HTTP 500"},
        {429, R"({"error": "x", "error": "later"})", "later", "it answered HTTP 429: later"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_error_detail({c.status, c.body}), c.detail) << c.body;
        EXPECT_EQ(http_error_message({c.status, c.body}), c.message) << c.body;
    }
    // Long texts are cut to 300 characters before trimming.
    const std::string long_text(299, 'x');
    const std::string body = R"({"error": ")" + long_text + "é" + "yyyy" + R"("})";
    EXPECT_EQ(http_error_detail({502, body}), long_text + "é");
}

}  // namespace
}  // namespace vesk
