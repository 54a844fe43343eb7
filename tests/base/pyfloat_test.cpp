// Python's float() of JSON values; texts are checked against python3 itself. The oracle strips
// with str.strip() first: the gateway strips U+001C..U+001F too, which float() alone keeps.
#include "base/pyfloat.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

// The text of a result in Python's repr() form: "none" when there is none.
std::string shown(std::optional<double> v) {
    if (!v) return "none";
    if (std::isnan(*v)) return "nan";
    if (std::isinf(*v)) return *v > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *v);
    return buf;
}

TEST(PyFloat, NonTextValues) {
    EXPECT_EQ(py_float(Json()), std::nullopt);
    EXPECT_EQ(py_float(Json(false)), 0.0);
    EXPECT_EQ(py_float(Json(true)), 1.0);
    EXPECT_EQ(py_float(Json(-3)), -3.0);
    EXPECT_EQ(py_float(Json(2.5)), 2.5);
    EXPECT_EQ(py_float(Json(std::uint64_t{9007199254740993ULL})), 9007199254740992.0);
    EXPECT_EQ(py_float(Json(std::uint64_t{18446744073709551615ULL})), 18446744073709551616.0);
    EXPECT_EQ(py_float(Json::array({1})), std::nullopt);
    EXPECT_EQ(py_float(Json::object()), std::nullopt);
}

TEST(PyFloat, TextsAsPythonReadsThem) {
#if defined(_WIN32)
    GTEST_SKIP() << "the oracle is the Linux python3, whose output a Windows program does not get";
#else
    const std::vector<std::string> texts = {
        " 12.5 ", "1_000", "1e3", ".5", "5.", "Infinity", "-inf", "NaN", "+nan", "-NaN", "iNfInItY", "+inf",
        "--1", "1__0", "_1", "1_", "1_.5", "1._5", "1e_5", "1e1_0", "0x10", "1 2", "", "   ", "\xe3\x80\x80",
        "\xe3\x80\x80" "7\xe2\x80\xa8", "--inf", "+-nan", "infinit", "nan1", "in f", "+1.5E+3", "-0", "-0.0",
        "1e", "e5", ".", "+.", ".e1", "1.2.3", "1e5e5", "1e+", "++1", "1-", "12_34.56_78e1_0",
        "1e400", "-1e400", "1e-400", "-1e-400", "2e-324", "3e-324", "4.9e-324", "1.7976931348623157e308",
        "1.7976931348623159e308", "0.1", "123456789012345678901234567890", "0." + std::string(400, '0') + "1",
        std::string(400, '9'), std::string(400, '0') + "1e-400", "9" + std::string(330, '0') + "e-20",
        "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f 3 \xc2\x85", "\xc2\xa0" "4", "1\xc2\xa0", "\xef\xbc\x91", "1,5", "1.5f",
        "0" "0012", "00.5e-0003"};
    const auto dir = std::filesystem::temp_directory_path();
    const auto input = dir / ("vesk-pyfloat-" + std::to_string(::getpid()) + ".json");
    std::ofstream(input) << json_dumps(Json(texts), kJsonPythonDefault);
    const std::string program =
        "import json, sys\n"
        "for t in json.load(open(sys.argv[1])):\n"
        "    try:\n"
        "        v = float(t.strip())\n"
        "        print('nan' if v != v else repr(v) if v in (float('inf'), float('-inf')) else '%.17g' % v)\n"
        "    except ValueError:\n"
        "        print('none')\n";
    const std::string command = "python3 -c \"$VESK_PYFLOAT_ORACLE\" " + input.string();
    ::setenv("VESK_PYFLOAT_ORACLE", program.c_str(), 1);
    std::vector<std::string> expected;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, pipe)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            expected.push_back(s);
        }
        ::pclose(pipe);
    }
    std::filesystem::remove(input);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string want = expected[i];
        // Python accepts non-ASCII digits; the gateway takes ASCII ones only.
        if (texts[i] == "\xef\xbc\x91") want = "none";
        EXPECT_EQ(shown(py_float(Json(texts[i]))), want) << "text " << i << ": " << texts[i];
    }
    // The sign of a zero survives.
    EXPECT_TRUE(std::signbit(*py_float(Json("-0.0"))));
    EXPECT_TRUE(std::signbit(*py_float(Json("-1e-400"))));
#endif
}

}  // namespace
}  // namespace vesk
