// Python's int() of texts and JSON values, with Python's error texts. python3 is the oracle,
// with results clamped to 64 bits (the gateway saturates where Python grows).
#include "base/pyint.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/python_oracle.h"
#include "support/strings.h"

namespace vesk {
namespace {

using support::have_python;
using support::run_python;
using support::split_lines;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The result as the oracle prints it: the number, or the error text.
std::string shown(const Result<std::int64_t>& r) { return r ? std::to_string(*r) : r.error().text(); }

// One line per value of `values` (a JSON array): Python's clamped int(), str(e) of a
// ValueError for texts (`as_text`), or repr(e) of the exception for values. Texts are given to
// int() stripped with str.strip(): the gateway's white space includes U+001C..U+001F, which
// int() alone keeps. The error is that of int() on the text as received.
std::vector<std::string> python_ints(const Json& values, bool as_text) {
    std::string script = R"PY(
import json, sys
LO, HI = -2**63, 2**63 - 1
for v in json.load(sys.stdin):
    try:
        line = str(max(LO, min(HI, int(v.strip() if isinstance(v, str) else v))))
    except (ValueError, TypeError):
        try:
            int(v)
            line = 'int() took the unstripped text'
        except (ValueError, TypeError) as e:
            line = FORM(e)
    sys.stdout.buffer.write(line.encode('utf-8') + b'\n')
)PY";
    script.replace(script.find("FORM"), 4, as_text ? "str" : "repr");
    auto lines = split_lines(run_python(script, json_dumps(values, kJsonPythonDefault)));
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

TEST(PyIntFromStr, SameAsPython) {
    if (!have_python()) GTEST_SKIP() << "python3 is missing";
    const std::vector<std::string> texts = {
        "42", " 42 ", "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f 7\xc2\x85", "\xc2\xa0" "8\xe3\x80\x80", "+7", "-1_000",
        "1__0", "_1", "1_", "+_1", "-", "+", "", "   ", "abc", "0", "-0", "007", "0_0", "1 2", "1.5", "1e3",
        "0x10", "--1", "+-1", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
        "-9223372036854775809", "99999999999999999999", "-99999999999999999999", "1_000_000_000_000_000_000_0",
        "1__000000000000000000000", "99999999999999999999_", "it's", "say \"hi\"", "both ' and \"",
        "back\\slash", "tab\tinside", "\x01", "caf\xc3\xa9", std::string(1000, '9'), "-" + std::string(1000, '9'),
    };
    const auto expected = python_ints(Json(texts), true);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(shown(py_int_from_str(texts[i])), expected[i]) << json_dumps(Json(texts[i]), kJsonPythonDefault);
    }
}

TEST(PyIntFromStr, WhereTheGatewayDiffersFromPython) {
    // Beyond Python's 4300-digit limit a well-formed literal still saturates.
    EXPECT_EQ(shown(py_int_from_str(std::string(5000, '7'))), std::to_string(kMax));
    EXPECT_EQ(shown(py_int_from_str("-" + std::string(5000, '7'))), std::to_string(kMin));
    // Only ASCII digits count (Python also reads other scripts' decimal digits).
    EXPECT_EQ(shown(py_int_from_str("\xef\xbc\x91")), "invalid literal for int() with base 10: '\xef\xbc\x91'");
}

TEST(PyIntFromStr, ErrorIsAValueError) {
    const auto r = py_int_from_str(" abc ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid literal for int() with base 10: ' abc '");
    EXPECT_EQ(r.error().type(), "ValueError");
}

TEST(PyIntFromValue, SameAsPython) {
    if (!have_python()) GTEST_SKIP() << "python3 is missing";
    const Json values = Json::parse(R"([true, false, 0, -5, 9223372036854775807, -9223372036854775808,
        9223372036854775808, 18446744073709551615, 80.9, -2.5, -0.9, 0.0, 1e300, -1e300,
        9223372036854775807.0, -9223372036854775808.0, 9.2e18, -9.3e18, " 12 ", "abc", "it's", "",
        "99999999999999999999", "-1_0", null, [], [1], {}, {"a": 1}])");
    const auto expected = python_ints(values, false);
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(shown(py_int_from_value(values[i])), expected[i]) << values[i].dump();
    }
}

TEST(PyIntFromValue, TextsOfTheErrors) {
    EXPECT_EQ(shown(py_int_from_value(Json("abc"))), "ValueError(\"invalid literal for int() with base 10: 'abc'\")");
    EXPECT_EQ(shown(py_int_from_value(Json())),
              "TypeError(\"int() argument must be a string, a bytes-like object or a real number, not 'NoneType'\")");
    EXPECT_EQ(py_int_from_value(Json::array()).error().type(), "TypeError");
    EXPECT_EQ(py_int_from_value(Json("x")).error().type(), "ValueError");
}

TEST(PyIntFromValue, FloatsPythonRefuses) {
    EXPECT_EQ(shown(py_int_from_value(Json(std::nan("")))), "0");
    EXPECT_EQ(shown(py_int_from_value(Json(std::numeric_limits<double>::infinity()))), std::to_string(kMax));
    EXPECT_EQ(shown(py_int_from_value(Json(-std::numeric_limits<double>::infinity()))), std::to_string(kMin));
}

TEST(JsonGetOr, NullIsAValue) {
    const Json object = Json::parse(R"({"a": null, "b": [1, {"c": 2}]})");
    EXPECT_EQ(json_get_or(object, "a", Json(5)), Json());
    EXPECT_EQ(json_get_or(object, "b", Json(5)), Json::parse(R"([1, {"c": 2}])"));
    EXPECT_EQ(json_get_or(object, "z", Json("d")), Json("d"));
    EXPECT_EQ(json_get_or(Json::array({1}), "a", Json(5)), Json(5));
}

}  // namespace
}  // namespace vesk
