#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/json_same.h"
#include "support/python_oracle.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using support::have_python;  // python3 as the oracle
using support::hex;
using support::run_python;
using support::same_value;
using support::split;

// ---------------------------------------------------------------------------------------------
// Helpers

std::string compact(const Json& v) { return json_dumps(v, kJsonCompact); }

Json parse_ok(std::string_view text) {
    auto r = parse_json_document(text);
    if (auto* e = std::get_if<JsonSyntaxError>(&r)) {
        ADD_FAILURE() << "parse of " << text << " failed: " << e->python_text();
        return Json();
    }
    return std::get<Json>(r);
}

JsonSyntaxError parse_error(std::string_view text) {
    auto r = parse_json_document(text);
    if (auto* e = std::get_if<JsonSyntaxError>(&r)) return *e;
    ADD_FAILURE() << "parse of " << text << " succeeded: " << compact(std::get<Json>(r));
    return {};
}

std::string utf8(char32_t cp) {
    std::string s;
    append_utf8(cp, s);
    return s;
}

// Random values that reach every corner of the writer: doubles from raw bit patterns (NaNs,
// infinities, subnormals, both zeros), integers over the whole unsigned and signed ranges, texts
// with controls, quotes, backslashes, Latin-1, BMP and astral characters, nested containers.
class ValueGen {
public:
    explicit ValueGen(std::uint64_t seed) : rng_(seed) {}

    double random_double() {
        switch (pick(6)) {
            case 0: return from_bits(rng_());
            case 1: return from_bits(rng_() & 0x800FFFFFFFFFFFFFULL);  // subnormal or zero
            case 2: {
                static const double kSpecial[] = {
                    std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                    0.0, -0.0, 1e16, 1e15, 9999999999999998.0, 1e-4, std::nextafter(1e-4, 0.0),
                    1e-5, 0.1, 1e22, 1e23, std::numeric_limits<double>::max(),
                    std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                    9007199254740993.0, 123456789012345680.0};
                return kSpecial[pick(sizeof kSpecial / sizeof kSpecial[0])];
            }
            case 3: {
                const double v = static_cast<double>(static_cast<std::int64_t>(pick(2000001)) - 1000000);
                return v / std::pow(10.0, static_cast<double>(pick(9)));
            }
            case 4: {
                const double p = std::pow(10.0, static_cast<double>(static_cast<int>(pick(61)) - 30));
                const int step = static_cast<int>(pick(3)) - 1;
                return step == 0 ? p : std::nextafter(p, step > 0 ? 1e300 : 0.0);
            }
            default: return static_cast<double>(rng_() >> pick(64)) * (pick(2) ? 1 : -1);
        }
    }

    Json random_int() {
        switch (pick(5)) {
            case 0: return Json(static_cast<std::uint64_t>(pick(1000)));
            case 1: return Json(static_cast<std::uint64_t>(rng_()));
            case 2: return Json(-static_cast<std::int64_t>(rng_() >> 1) - 1);
            case 3: return Json(-static_cast<std::int64_t>(pick(1000)) - 1);
            default: {
                static const Json kEdges[] = {
                    Json(std::uint64_t{0}), Json(std::uint64_t{9223372036854775807ULL}),
                    Json(std::uint64_t{9223372036854775808ULL}), Json(std::uint64_t{18446744073709551615ULL}),
                    Json(std::int64_t{-1}), Json(std::numeric_limits<std::int64_t>::min())};
                return kEdges[pick(6)];
            }
        }
    }

    char32_t random_char() {
        switch (pick(9)) {
            case 0: return static_cast<char32_t>(pick(0x20));
            case 1: {
                static const char32_t kPunct[] = {'"', '\\', '/', '\'', 0x7F, 0x2028, 0x2029, 0xFEFF,
                                                  0xFFFD, 0xFFFF, 0xAD, 0xA0};
                return kPunct[pick(sizeof kPunct / sizeof kPunct[0])];
            }
            case 2: return static_cast<char32_t>(0x80 + pick(0x80));
            case 3: {
                char32_t c = static_cast<char32_t>(0x100 + pick(0xFFFF - 0x100 + 1));
                return (c >= 0xD800 && c <= 0xDFFF) ? c + 0x800 : c;
            }
            case 4: return static_cast<char32_t>(0x10000 + pick(0x100000));
            default: return static_cast<char32_t>(0x20 + pick(0x5F));
        }
    }

    std::string random_text() {
        std::string s;
        // Now and then a long one, which the writer escapes piece by piece.
        const std::size_t n = pick(40) == 0 ? 2000 + pick(5000) : pick(13);
        for (std::size_t i = 0; i < n; ++i) append_utf8(random_char(), s);
        return s;
    }

    Json random_value(int depth) {
        const std::size_t kind = depth >= 4 ? pick(5) : pick(8);
        switch (kind) {
            case 0: return pick(4) == 0 ? Json(nullptr) : Json(pick(2) == 1);
            case 1: return random_int();
            case 2: return Json(random_double());
            case 3:
            case 4: return Json(random_text());
            case 5: {
                Json a = Json::array();
                const std::size_t n = pick(5);
                for (std::size_t i = 0; i < n; ++i) a.push_back(random_value(depth + 1));
                return a;
            }
            default: {
                Json o = Json::object();
                const std::size_t n = pick(5);
                for (std::size_t i = 0; i < n; ++i) o[random_text()] = random_value(depth + 1);
                return o;
            }
        }
    }

    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    std::uint64_t bits() { return rng_(); }

private:
    static double from_bits(std::uint64_t b) {
        double d;
        std::memcpy(&d, &b, sizeof d);
        return d;
    }
    std::mt19937_64 rng_;
};

// ---------------------------------------------------------------------------------------------
// Writer

TEST(JsonWriter, OptionSetsAndEscapes) {
    const Json list = Json::parse(R"([1, "a", null])");
    Json obj = Json::object();
    obj["a"] = 1;
    obj["b"] = Json::object();
    EXPECT_EQ(json_dumps(list, kJsonPythonDefault), R"([1, "a", null])");
    EXPECT_EQ(json_dumps(obj, kJsonPythonDefault), R"({"a": 1, "b": {}})");
    EXPECT_EQ(json_dumps(list, kJsonCompact), R"([1,"a",null])");
    EXPECT_EQ(json_dumps(obj, kJsonCompact), R"({"a":1,"b":{}})");
    std::string via_object;
    json_dumps_object(obj, kJsonCompact, via_object);
    EXPECT_EQ(via_object, R"({"a":1,"b":{}})");

    struct Case {
        std::string text;
        std::string ascii;
        std::string unicode;
    };
    const Case cases[] = {
        {"é", R"("\u00e9")", "\"é\""},
        {"\x7f", R"("\u007f")", "\"\x7f\""},
        {utf8(0x1F600), R"("\ud83d\ude00")", "\"" + utf8(0x1F600) + "\""},
        {"\x1f", R"("\u001f")", R"("\u001f")"},
        {"\x0b", R"("\u000b")", R"("\u000b")"},
        {std::string("\0", 1), R"("\u0000")", R"("\u0000")"},
        {"/", R"("/")", R"("/")"},
        {"\"\\\b\t\n\f\r", R"("\"\\\b\t\n\f\r")", R"("\"\\\b\t\n\f\r")"},
        {utf8(0x2028) + utf8(0xFFFF), R"("\u2028\uffff")", "\"" + utf8(0x2028) + utf8(0xFFFF) + "\""},
        // Invalid UTF-8 (only values built in code can hold it) is written as U+FFFD, one per
        // maximal subpart, so the output is always well-formed.
        {"a\xff" "b\xe2\x82", R"("a\ufffdb\ufffd")", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
        {"\xEF\xBF\xBD", R"("\ufffd")", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        std::string a, u;
        json_escape_text(c.text, true, a);
        json_escape_text(c.text, false, u);
        EXPECT_EQ(a, c.ascii) << hex(c.text);
        EXPECT_EQ(u, c.unicode) << hex(c.text);
    }

    EXPECT_EQ(json_dumps(Json(1e16), kJsonPythonDefault), "1e+16");
    EXPECT_EQ(json_dumps(Json(100.0), kJsonPythonDefault), "100.0");
    EXPECT_EQ(json_dumps(Json(std::nan("")), kJsonPythonDefault), "NaN");
    EXPECT_EQ(json_dumps(Json(-std::numeric_limits<double>::infinity()), kJsonCompact), "-Infinity");
    EXPECT_EQ(json_dumps(Json(std::uint64_t{18446744073709551615ULL}), kJsonCompact),
              "18446744073709551615");
    EXPECT_EQ(json_dumps(Json(std::numeric_limits<std::int64_t>::min()), kJsonCompact),
              "-9223372036854775808");
    EXPECT_EQ(json_number_text(Json(-5)), "-5");
    EXPECT_EQ(json_number_text(Json(0.5)), "0.5");
    EXPECT_EQ(json_number_text(Json(std::numeric_limits<double>::infinity())), "Infinity");

    // Appends, never replaces.
    std::string buffer = "x=";
    json_dumps(Json(true), kJsonCompact, buffer);
    EXPECT_EQ(buffer, "x=true");
}

TEST(JsonWriter, Indented) {
    Json state = Json::object();
    state["version"] = 1;
    state["devices"] = Json::array();
    std::string out;
    json_dumps_indent(state, 0, out);
    EXPECT_EQ(out, "{\n  \"version\": 1,\n  \"devices\": []\n}");

    Json list = Json::array();
    list.push_back(Json::object({{"k", true}}));
    out.clear();
    json_dumps_indent(list, 0, out);
    EXPECT_EQ(out, "[\n  {\n    \"k\": true\n  }\n]");

    // Printed as at depth 1: the inner lines are indented one level more, the first is not.
    out.clear();
    json_dumps_indent(Json::parse(R"({"a":[1,"é"]})"), 1, out);
    EXPECT_EQ(out, "{\n    \"a\": [\n      1,\n      \"\\u00e9\"\n    ]\n  }");

    out.clear();
    json_dumps_indent(Json::parse(R"({"n":null,"e":{},"f":1e16})"), 0, out);
    EXPECT_EQ(out, "{\n  \"n\": null,\n  \"e\": {},\n  \"f\": 1e+16\n}");
}

// A value far deeper than the reader would accept, built in code, is still written whole and
// does not exhaust the stack.
TEST(JsonWriter, DeepValueBuiltInCode) {
    auto nested = [](std::size_t depth) {
        Json v = Json::array();
        for (std::size_t i = 0; i < depth; ++i) {
            Json outer = Json::array();
            outer.push_back(std::move(v));
            v = std::move(outer);
        }
        return v;
    };
    constexpr std::size_t kDepth = 200000;
    const std::string text = json_dumps(nested(kDepth), kJsonCompact);
    EXPECT_EQ(text, std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']'));
    // The indented text grows with the square of the depth; a smaller one shows the same.
    constexpr std::size_t kIndentDepth = 2000;
    std::string indented;
    json_dumps_indent(nested(kIndentDepth), 0, indented);
    EXPECT_EQ(indented.substr(0, 6), "[\n  [\n");
    EXPECT_EQ(indented.substr(indented.size() - 6), "\n  ]\n]");
    // Level k of the D open levels takes 6 + 4k bytes; the innermost "[]" two more.
    EXPECT_EQ(indented.size(), 6 * kIndentDepth + 2 * kIndentDepth * (kIndentDepth - 1) + 2);
}

// Our writer against python3's json.dumps over a large set of random values, for every option
// set and the indented form. Python reads each value from our compact text, which it reads back
// exactly: floats in shortest form, NaN and Infinity by name, texts as \u escapes.
TEST(JsonWriter, MatchesPythonJsonDumps) {
    if (!have_python()) GTEST_SKIP() << "python3 is not available";
    constexpr int kValues = 3000;
    ValueGen gen(20240611);
    std::vector<Json> values;
    std::string input;
    for (int i = 0; i < kValues; ++i) {
        values.push_back(gen.random_value(0));
        input += compact(values.back());
        input += '\n';
    }
    const char* script = R"PY(
import json, sys
out = sys.stdout.buffer
for line in sys.stdin.buffer.read().decode('ascii').split('\n'):
    if not line:
        continue
    v = json.loads(line)
    for s in (json.dumps(v), json.dumps(v, separators=(',', ':')),
              json.dumps(v, ensure_ascii=False), json.dumps(v, indent=2)):
        out.write(s.encode('utf-8'))
        out.write(b'\0')
)PY";
    const std::vector<std::string> expected = split(run_python(script, input), '\0');
    ASSERT_EQ(expected.size(), 4u * kValues);
    int failures = 0;
    for (int i = 0; i < kValues && failures < 10; ++i) {
        const Json& v = values[static_cast<std::size_t>(i)];
        std::string indented;
        json_dumps_indent(v, 0, indented);
        const std::string ours[4] = {json_dumps(v, kJsonPythonDefault), json_dumps(v, kJsonCompact),
                                     json_dumps(v, kJsonPythonDefaultUnicode), indented};
        for (int k = 0; k < 4; ++k) {
            if (ours[k] != expected[static_cast<std::size_t>(4 * i + k)]) {
                ++failures;
                ADD_FAILURE() << "form " << k << " of value " << i << "\n ours:   " << ours[k]
                              << "\n python: " << expected[static_cast<std::size_t>(4 * i + k)];
            }
        }
    }
}

// What the writer writes, the reader reads back as the same value, in every form.
TEST(JsonWriter, RoundTripsThroughTheReader) {
    ValueGen gen(77);
    for (int i = 0; i < 5000; ++i) {
        const Json v = gen.random_value(0);
        std::string indented;
        json_dumps_indent(v, 0, indented);
        for (const std::string& text : {json_dumps(v, kJsonPythonDefault), json_dumps(v, kJsonCompact),
                                        json_dumps(v, kJsonPythonDefaultUnicode), indented}) {
            auto back = parse_json_document(text);
            ASSERT_TRUE(std::holds_alternative<Json>(back)) << text;
            ASSERT_TRUE(same_value(std::get<Json>(back), v)) << text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reader

TEST(JsonReader, ValuesAndNumberKinds) {
    const Json v = parse_ok(" {\"a\": [1, -2, 3.5, -0, -0.0, 1e400, -1e400, 1e-400, true, false, null,"
                            " NaN, Infinity, -Infinity, \"x\"]}\r\n\t");
    const Json& a = v["a"];
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[0].get<std::uint64_t>(), 1u);
    EXPECT_EQ(a[1].type(), Json::value_t::number_integer);
    EXPECT_EQ(a[1].get<std::int64_t>(), -2);
    EXPECT_TRUE(a[2].is_number_float());
    EXPECT_TRUE(a[3].is_number_unsigned());  // "-0" is the integer 0
    EXPECT_EQ(a[3].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(a[4].is_number_float());
    EXPECT_TRUE(std::signbit(a[4].get<double>()));
    EXPECT_EQ(a[5].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(a[6].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(a[7].get<double>(), 0.0);
    EXPECT_TRUE(std::isnan(a[11].get<double>()));
    EXPECT_EQ(compact(v), R"({"a":[1,-2,3.5,0,-0.0,Infinity,-Infinity,0.0,true,false,null,NaN,Infinity,-Infinity,"x"]})");

    // Integers take the kind that holds them; beyond 64 bits they become the nearest float.
    struct IntCase {
        const char* text;
        Json expected;
    };
    const IntCase ints[] = {
        {"18446744073709551615", Json(std::uint64_t{18446744073709551615ULL})},
        {"9223372036854775808", Json(std::uint64_t{9223372036854775808ULL})},
        {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Json(-9223372036854775809.0)},
        {"18446744073709551616", Json(18446744073709551616.0)},
        {"1e5", Json(100000.0)},
        {"4.9e-324", Json(std::numeric_limits<double>::denorm_min())},
        {"2.4703282292062327e-324", Json(0.0)},
        {"-2.4703282292062327e-324", Json(-0.0)},
        {"1.7976931348623159e308", Json(std::numeric_limits<double>::infinity())},
        {"0.0000000000000000000000000000000000000000001e-300", Json(0.0)},
        {"100000000000000000000000000000000000000000000000000e300",
         Json(std::numeric_limits<double>::infinity())},
        {"1E+2", Json(100.0)},
    };
    for (const auto& c : ints) {
        EXPECT_TRUE(same_value(parse_ok(c.text), c.expected)) << c.text;
    }
    const std::string huge_int(400, '7');
    EXPECT_EQ(parse_ok(huge_int).get<double>(), std::numeric_limits<double>::infinity());
}

TEST(JsonReader, Strings) {
    struct Case {
        std::string text;
        std::string value;
    };
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u00E9")", "éé"},
        {R"("\ud83d\ude00")", utf8(0x1F600)},
        {R"("\uD83D\uDE00x")", utf8(0x1F600) + "x"},
        // Lone surrogates become U+FFFD; a high half followed by a non-low escape stays lone and
        // the second escape is read on its own.
        {R"("\ud800")", utf8(0xFFFD)},
        {R"("\udc00\ud800")", utf8(0xFFFD) + utf8(0xFFFD)},
        {R"("\ud83d\u0041")", utf8(0xFFFD) + "A"},
        {R"("\ud83d\ud83d\ude00")", utf8(0xFFFD) + utf8(0x1F600)},
        {R"("\u0000")", std::string("\0", 1)},
        // Raw non-ASCII and invalid UTF-8: one U+FFFD per maximal subpart.
        {"\"é" + utf8(0x1F600) + "\"", "é" + utf8(0x1F600)},
        {"\"a\xff\xfe" "b\"", "a" + utf8(0xFFFD) + utf8(0xFFFD) + "b"},
        {"\"\xe2\x82\"", utf8(0xFFFD)},
        {"\"\xed\xa0\x80\"", utf8(0xFFFD) + utf8(0xFFFD) + utf8(0xFFFD)},
        {"\"\xEF\xBF\xBD\"", utf8(0xFFFD)},
        {"\"\x7f\"", "\x7f"},
    };
    for (const auto& c : cases) {
        const Json v = parse_ok(c.text);
        ASSERT_TRUE(v.is_string()) << c.text;
        EXPECT_EQ(v.get<std::string>(), c.value) << hex(c.text);
    }
}

TEST(JsonReader, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
    EXPECT_EQ(compact(parse_ok(R"({"a": 1, "b": 2, "a": 3})")), R"({"a":3,"b":2})");
    // The same in an object large enough to be read through a hash index.
    std::string text = "{";
    std::string expected = "{";
    for (int i = 0; i < 100; ++i) {
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        expected += "\"k" + std::to_string(i) + "\":" + std::to_string(i == 7 ? 1007 : i == 90 ? 1090 : i) +
                    (i == 99 ? "" : ",");
    }
    text += R"("k7": 1007, "k90": 5, "k90": 1090})";
    expected += "}";
    EXPECT_EQ(compact(parse_ok(text)), expected);
}

TEST(JsonReader, NestingLimit) {
    const std::size_t d = kJsonMaxDepth;
    const Json deepest = parse_ok(std::string(d, '[') + std::string(d, ']'));
    EXPECT_TRUE(deepest.is_array());
    EXPECT_EQ(parse_ok(std::string(d - 1, '[') + "{\"a\": 1}" + std::string(d - 1, ']'))
                  .flatten()
                  .size(),
              1u);

    const JsonSyntaxError e = parse_error(std::string(d + 1, '[') + std::string(d + 1, ']'));
    EXPECT_EQ(e.description, "Nesting deeper than 512 levels");
    EXPECT_EQ(e.char_index, d);
    EXPECT_EQ(e.python_text(), "Nesting deeper than 512 levels: line 1 column 513 (char 512)");

    std::string objects;
    for (std::size_t i = 0; i <= d; ++i) objects += "{\"k\":";
    EXPECT_EQ(parse_error(objects).description, "Nesting deeper than 512 levels");

    // A hostile document far deeper than the limit is refused without deep recursion.
    EXPECT_EQ(parse_error(std::string(5'000'000, '[')).description, "Nesting deeper than 512 levels");
}

TEST(JsonReader, ErrorTexts) {
    const JsonSyntaxError e = parse_error("{\n  \"a\": 1,\n  \"é\" 2\n}");
    EXPECT_EQ(e.description, "Expecting ':' delimiter");
    EXPECT_EQ(e.line, 3u);
    EXPECT_EQ(e.column, 7u);
    EXPECT_EQ(e.char_index, 18u);
    EXPECT_EQ(e.python_text(), "Expecting ':' delimiter: line 3 column 7 (char 18)");
    EXPECT_EQ(e.located_text(), "Expecting ':' delimiter at line 3 column 7");
    EXPECT_EQ(parse_error("").python_text(), "Expecting value: line 1 column 1 (char 0)");

    auto r = parse_json("[1,");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Expecting value: line 1 column 4 (char 3)");
    auto good = parse_json("[1]");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(compact(*good), "[1]");
}

// Python's own verdict for each malformed text, and for the valid ones their value.
// Input texts are bytes; Python reads them after lossy UTF-8 decoding, as our reader sees them.
struct OracleVerdict {
    bool ok = false;
    std::string text;  // compact value, or "msg|line|col|pos"
};

std::vector<OracleVerdict> python_verdicts(const std::vector<std::string>& docs) {
    std::string input;
    for (const auto& d : docs) input += hex(d) + "\n";
    const char* script = R"PY(
import json, re, sys
sur = re.compile('[\ud800-\udfff]')
def norm(v):
    # Our value model: lone surrogates as U+FFFD, integers beyond 64 bits as floats.
    if isinstance(v, str):
        return sur.sub('\ufffd', v)
    if isinstance(v, bool) or v is None or isinstance(v, float):
        return v
    if isinstance(v, int):
        if -2**63 <= v < 2**64:
            return v
        try:
            return float(v)
        except OverflowError:
            return float('inf') if v > 0 else float('-inf')
    if isinstance(v, list):
        return [norm(x) for x in v]
    return {norm(k): norm(x) for k, x in v.items()}
out = []
for line in sys.stdin.read().split('\n')[:-1]:
    s = bytes.fromhex(line).decode('utf-8', 'replace')
    try:
        v = json.loads(s)
        out.append('OK ' + json.dumps(norm(v), separators=(',', ':')))
    except json.JSONDecodeError as e:
        out.append('ERR %s|%d|%d|%d' % (e.msg, e.lineno, e.colno, e.pos))
    except Exception as e:
        out.append('EXC ' + type(e).__name__)
sys.stdout.write('\n'.join(out) + '\n')
)PY";
    const std::string output = run_python(script, input);
    std::vector<OracleVerdict> verdicts;
    for (const std::string& line : split(output, '\n')) {
        OracleVerdict v;
        v.ok = line.rfind("OK ", 0) == 0;
        v.text = line.substr(line.find(' ') + 1);
        if (line.rfind("EXC ", 0) == 0) v.text = line;
        verdicts.push_back(v);
    }
    return verdicts;
}

OracleVerdict our_verdict(const std::string& doc) {
    auto r = parse_json_document(doc);
    if (auto* e = std::get_if<JsonSyntaxError>(&r)) {
        return {false, e->description + "|" + std::to_string(e->line) + "|" + std::to_string(e->column) +
                           "|" + std::to_string(e->char_index)};
    }
    return {true, compact(std::get<Json>(r))};
}

void expect_same_verdicts(const std::vector<std::string>& docs) {
    const auto expected = python_verdicts(docs);
    ASSERT_EQ(expected.size(), docs.size());
    int failures = 0;
    for (std::size_t i = 0; i < docs.size() && failures < 15; ++i) {
        const OracleVerdict ours = our_verdict(docs[i]);
        if (ours.ok != expected[i].ok || ours.text != expected[i].text) {
            ++failures;
            ADD_FAILURE() << "document (hex) " << hex(docs[i]) << "\n ours:   " << ours.text
                          << "\n python: " << expected[i].text;
        }
    }
}

TEST(JsonReader, MatchesPythonOnATableOfDocuments) {
    if (!have_python()) GTEST_SKIP() << "python3 is not available";
    const std::vector<std::string> docs = {
        "", " ", "\n\n  x", "[", "]", "{", "}", "[1,]", "[1 2]", "[,1]", "[1,,2]", "{\"a\":1,}",
        "{\"a\" 1}", "{\"a\":}", "{1:2}", "{'a':1}", "{\"a\":1 \"b\":2}", "{\"a\"", "{\"a\":",
        "-", "-a", "--1", "+1", "1.", "1.e5", ".5", "01", "-01", "1e", "1e+", "1E-", "1ee5", "0x10",
        "1 2", "nul", "nulls", "true false", "tru", "NaN", "-NaN", "nan", "Infinity", "-Infinity",
        "Infinit", "-Inf", "infinity", "\"abc", "\"\\", "\"\\q\"", "\"\\u12\"", "\"\\uzzzz\"",
        "\"\\u0041", "\"\\u0041\"", "\"\\ud83d\\uzzzz\"", "\"\\ud83d\\u00\"", "\"\\ud83d\\ude00",
        "\"\\ud83d\\ude00\"", "\"\\ud83d\\", "\"\\ud83d\\u", "\"a\x01" "b\"", "\"a\tb\"", "\"\n\"",
        "\"a\nb", "\xEF\xBB\xBF[1]", " \xEF\xBB\xBF" "1", "\xff", "[\xff]", "[1,\xff]",
        "\"\xff\"", "\"\xe9\x01\"", "[1]\xe9", "\"\xc3\xa9\"\xc3", "{\"\xe9\":1, \"\xe9\":2}",
        "[\"\\u00e9\", \"\xc3\xa9\"]  x", "é", "[é", "\"é\" é", "{\"é\" é}",
        "[1, 2, 3]\n\n   ]", "  \r\n\t1\r\n\t ", "\v1", "\f1", "1\v", "\xc2\xa0" "1", "[1]\x00",
        std::string("\"a\0b\"", 5), "12345678901234567890123", "-12345678901234567890123",
        "1e999", "-1e999", "1e-999", "123.456e-7", "0.1", "-0", "-0.0", "[-]", "{\"a\":-}",
        "[1.5e]", "[\"a\" \"b\"]", "[[[]]", "[[]]]", "{\"a\":{\"b\":[1,{\"c\":}]}}",
        "{\"a\":1}{", "\"\\/\"", "\"\\u00\xc3\xa9\"", "\"\\u\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"",
        "\"\\ud83d\\u\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"", "\"\\ud83d\\ud83d\\ude00\"",
        "\"\\udc00\\ud800\"", "\"\\ud800\"",
    };
    expect_same_verdicts(docs);
}

// Random damage to valid documents: insertions, deletions and replacements of structural
// characters, escapes, digits, invalid bytes and control characters. Python and our reader must
// agree on every verdict, position and value.
TEST(JsonReader, MatchesPythonOnDamagedDocuments) {
    if (!have_python()) GTEST_SKIP() << "python3 is not available";
    ValueGen gen(4242);
    static const char* const kPieces[] = {
        "[", "]", "{", "}", "\"", ",", ":", "\\", " ", "\t", "\n", "\r", "0", "1", "9", "-", "+",
        ".", "e", "E", "u", "a", "f", "n", "t", "N", "I", "\\u", "\\ud83d", "\\ude00", "\\n",
        "\x01", "\x1f", "\x7f", "\xff", "\xc3", "\xc3\xa9", "\xe2\x82", "\xed\xa0\x80", "\xEF\xBB\xBF",
        "null", "true", "NaN", "Infinity", "-Infinity", "1e400", "\xf0\x9f\x98\x80",
    };
    constexpr std::size_t kPieceCount = sizeof kPieces / sizeof kPieces[0];
    std::vector<std::string> docs;
    for (int i = 0; i < 6000; ++i) {
        const Json v = gen.random_value(1);
        std::string doc;
        switch (gen.pick(3)) {
            case 0: doc = json_dumps(v, kJsonCompact); break;
            case 1: doc = json_dumps(v, kJsonPythonDefaultUnicode); break;
            default: json_dumps_indent(v, 0, doc); break;
        }
        const std::size_t damage = gen.pick(4);
        for (std::size_t k = 0; k < damage; ++k) {
            const std::size_t at = doc.empty() ? 0 : gen.pick(doc.size() + 1);
            const std::string piece = kPieces[gen.pick(kPieceCount)];
            switch (gen.pick(3)) {
                case 0: doc.insert(at, piece); break;
                case 1:
                    if (at < doc.size()) doc.erase(at, 1 + gen.pick(3));
                    break;
                default:
                    if (at < doc.size()) doc.replace(at, 1, piece);
                    break;
            }
        }
        if (gen.pick(10) == 0) doc = " " + doc + "\n ";
        docs.push_back(std::move(doc));
    }
    expect_same_verdicts(docs);
}

}  // namespace
}  // namespace vesk
