// The relay road's argument readers against python3 running the expressions they stand for
// (args.get(key, default), args.get("args") or {}, list(value or []), str(value)), over one
// table of values; and the cases where the readers' rules are their own (the id cleaning, the
// borrowed tab, the truth test).
#include "relay/apireaders.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/pytext.h"
#include "support/python_oracle.h"

namespace vesk {
namespace {

// Every JSON type, the falsy forms of each, and texts with non-ASCII characters.
const char* const kValues[] = {
    "null", "true", "false", "0", "7", "-3", "0.0", "-0.0", "1.5", "2.5", "\"\"", "\"ab\"", "\"é\"",
    "\"a😀b\"", "\"pane 3\"", "\"w1/../x\"", "\"-x\"", "[]", "[1, \"a\", null]", "[[\"a\"]]", "{}",
    "{\"x\": 1, \"y\": 2}", "{\"k\": null}", "{\"k\": 0}", "{\"args\": []}", "{\"args\": 0}",
    "{\"args\": \"x\"}", "{\"args\": {\"a\": 1}}", "{\"args\": true}", "{\"tab\": 0, \"workspace\": \"w1\"}",
    "{\"k\": [1, 2]}", "12345678901234567890",
};

// For each value: type name | args.get("k", "dflt") | (args.get("args") or {}) | list(value or
// []) as str() of each | str(value) kept to the id characters. Failures as "!" + the text.
constexpr const char* kOracle = R"PY(
import json, sys
def guard(f):
    try:
        return f()
    except Exception as e:
        return "!" + str(e)
def ident(v):
    kept = "".join(c for c in str(v) if c.isascii() and (c.isalnum() or c in "-_.:"))[:64]
    return "" if kept.startswith("-") else kept
for line in sys.stdin:
    v = json.loads(line)
    out = [type(v).__name__,
           guard(lambda: json.dumps(v.get("k", "dflt"))),
           guard(lambda: json.dumps(v.get("args") or {})),
           guard(lambda: json.dumps([x if isinstance(x, str) else repr(x) for x in list(v or [])])),
           ident(v)]
    print("|".join(out))
)PY";

template <typename T>
std::string shown(const Result<T>& r, std::string (*form)(const T&)) {
    return r ? form(*r) : "!" + r.error().text();
}

std::string json_text(const Json& v) { return json_dumps(v, kJsonPythonDefault); }
std::string list_text(const std::vector<std::string>& texts) {
    Json a = Json::array();
    for (const auto& t : texts) a.push_back(t);
    return json_text(a);
}

TEST(RelayApiReaders, FollowPython) {
    VESK_SKIP_WITHOUT_PYTHON();
    std::string input;
    for (const char* v : kValues) input += std::string(v) + "\n";
    const std::string expected = support::run_python(kOracle, input);
    std::string got;
    for (const char* text : kValues) {
        const Json v = Json::parse(text);
        std::string type(py_type_name(v));
        got += type + "|" + shown<Json>(json_arg(v, "k", Json("dflt")), json_text) + "|" +
               shown<Json>(read_action_args(v), json_text) + "|" +
               shown<std::vector<std::string>>(text_list_arg(v), list_text) + "|" + tavro_id_arg(v) + "\n";
    }
    EXPECT_EQ(got, expected);
}

TEST(RelayApiReaders, TheirOwnRules) {
    // The tab member is borrowed, not copied; a falsy one is no tab.
    const Json args = Json::parse(R"({"tab": 0, "workspace": "w1"})");
    auto tab = read_tab_arg(args);
    ASSERT_TRUE(tab.ok());
    EXPECT_EQ(*tab, &args["tab"]);
    EXPECT_EQ(json_truthy(*tab), nullptr);
    EXPECT_EQ(*read_tab_arg(Json::object()), nullptr);
    EXPECT_EQ(json_truthy(nullptr), nullptr);
    const Json named("t 1");
    EXPECT_EQ(json_truthy(&named), &named);
    EXPECT_EQ(tavro_id_arg(named), "t1");
    EXPECT_EQ(read_tab_arg(Json::array({1})).error().text(), "'list' object has no attribute 'get'");

    struct Case {
        const char* value;
        const char* id;
    };
    const Case ids[] = {
        {R"("w1/../x")", "w1..x"}, {"12", "12"}, {"null", "None"}, {R"("pane 3")", "pane3"},
        {R"("-rf")", ""},          {R"("a-")", "a-"}, {R"(["a"])", "a"}, {"true", "True"},
    };
    for (const auto& c : ids) EXPECT_EQ(tavro_id_arg(Json::parse(c.value)), c.id) << c.value;
    EXPECT_EQ(tavro_id_arg(Json(std::string(70, 'p'))), std::string(64, 'p'));
    // A member that is null is null, not the default.
    EXPECT_EQ(*json_arg(Json::parse(R"({"pane": null})"), "pane", Json("")), Json());
}

}  // namespace
}  // namespace vesk
