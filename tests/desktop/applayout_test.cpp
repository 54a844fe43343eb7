// The desktop app's whitelist: methods, parameters and kinds, the option order, the weight's
// four decimals against Python's "%.4f", and how the app's output becomes the answer.
#include "desktop/applayout.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/python_oracle.h"

namespace vesk {
namespace {

using Args = std::vector<std::string>;

// The argument list, or "! <failure>".
Args arguments(const char* command, const char* args) {
    auto parsed = app_layout_arguments(parse_json(command).value(), parse_json(args).value());
    if (!parsed) return {"! " + parsed.error().text()};
    return parsed.value();
}

TEST(AppLayout, MethodsParametersAndKinds) {
    const std::string id80(80, 'a');
    struct Case {
        std::string command;
        std::string args;
        Args expected;
    };
    const std::vector<Case> cases = {
        {R"("tab.select")", "{}", {"tab.select"}},
        {R"("tab.select")", "null", {"tab.select"}},
        {R"("tab.select")", "[1, 2]", {"tab.select"}},
        {R"("pane.split")", R"({"pane": "m1/p1", "direction": "down"})",
         {"pane.split", "--pane", "m1/p1", "--direction", "down"}},
        {R"("pane.split")", R"({"direction": "right", "pane": "p1"})",
         {"pane.split", "--direction", "right", "--pane", "p1"}},
        {R"("pane.split")", R"({"direction": "left"})", {"! direction must be right or down"}},
        {R"("pane.swap")", R"({"pane": "p", "direction": "left", "target": "q"})",
         {"pane.swap", "--pane", "p", "--direction", "left", "--target", "q"}},
        {R"("pane.swap")", R"({"direction": "sideways"})", {"! bad direction"}},
        {R"("pane.focus")", R"({"terminal": "m1/t1", "pane": "p"})",
         {"pane.focus", "--terminal", "m1/t1", "--pane", "p"}},
        {R"("pane.close")", R"({"pane": 5})", {"! bad id for pane"}},
        {R"("space.select")", R"({"id": ")" + id80 + R"("})", {"space.select", "--id", id80}},
        {R"("space.select")", R"({"id": ")" + id80 + R"(a"})", {"! bad id for id"}},
        {R"("space.select")", R"({"id": ")" + id80 + "/" + id80 + R"("})",
         {"space.select", "--id", id80 + "/" + id80}},
        {R"("space.select")", R"({"id": "a/b/c"})", {"! bad id for id"}},
        {R"("space.select")", R"({"id": "/a"})", {"! bad id for id"}},
        {R"("space.select")", R"({"id": "_a"})", {"! bad id for id"}},
        {R"("space.select")", R"({"id": "-a"})", {"! bad id for id"}},
        {R"("space.select")", R"({"id": "a\n"})", {"! bad id for id"}},
        {R"("tab.new")", R"({"space": "s1", "name": ""})", {"tab.new", "--space", "s1", "--name", ""}},
        {R"("tab.new")", R"({"name": ")" + std::string(60, 'x') + R"("})",
         {"tab.new", "--name", std::string(60, 'x')}},
        {R"("tab.new")", R"({"name": ")" + std::string(61, 'x') + R"("})", {"! bad name"}},
        {R"("tab.new")", R"({"name": ")" + std::string(30, 'x') + "\\u00e9" + std::string(29, 'y') + R"("})",
         {"tab.new", "--name", std::string(30, 'x') + "\xc3\xa9" + std::string(29, 'y')}},
        {R"("tab.new")", R"({"name": "a\nb"})", {"! bad name"}},
        {R"("tab.new")", R"({"name": "a\rb"})", {"tab.new", "--name", "a\rb"}},
        {R"("tab.new")", R"({"name": "a -x"})", {"tab.new", "--name", "a -x"}},
        // A name that begins with "-" would reach the app as an option of its own.
        {R"("tab.new")", R"({"name": "-x"})", {"! bad name"}},
        {R"("tab.new")", R"({"name": "--confirmed"})", {"! bad name"}},
        {R"("tab.new")", R"({"name": 7})", {"! bad name"}},
        {R"("tab.new")", R"({"pane": "x"})", {"! tab.new does not take 'pane'"}},
        {R"("tab.new")", R"({"name": "ok", "it's": 1})", {"! tab.new does not take \"it's\""}},
        {R"("tab.close")", R"({"id": "t1", "confirmed": false})", {"tab.close", "--id", "t1", "--confirmed", "false"}},
        {R"("tab.close")", R"({"confirmed": "true"})", {"! confirmed must be true or false"}},
        {R"("tab.close")", R"({"confirmed": 1})", {"! confirmed must be true or false"}},
        // The first failing member decides.
        {R"("tab.close")", R"({"id": "-", "confirmed": 1})", {"! bad id for id"}},
        {R"("layout.resize")", R"({"id": "s", "weight": 1})", {"layout.resize", "--id", "s", "--weight", "1.0000"}},
        {R"("layout.resize")", R"({"id": "s", "weight": 0.5})", {"layout.resize", "--id", "s", "--weight", "0.5000"}},
        {R"("nope")", "{}", {"! command not allowed: 'nope'"}},
        {"null", "{}", {"! command not allowed: None"}},
        {"5", "{}", {"! command not allowed: 5"}},
        {R"(["tab.new"])", "{}", {"! command not allowed: ['tab.new']"}},
        {R"("Tab.New")", "{}", {"! command not allowed: 'Tab.New'"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arguments(c.command.c_str(), c.args.c_str()), c.expected) << c.command << " " << c.args;
    }
}

TEST(AppLayout, WeightsAreFourDecimalsAsPrintfRoundsThem) {
    VESK_SKIP_WITHOUT_PYTHON();
    const std::vector<std::string> passing = {
        "1", "0.25", "0.5", "0.00005", "0.00015", "0.12345", "0.99995", "0.99999", "1.0",
        "0.1", "0.3333333333333333", "0.00006", "1e-4", "0.000049999999999999996",
    };
    std::string input;
    std::string ours;
    for (const std::string& w : passing) {
        input += w + "\n";
        auto parsed = app_layout_arguments(Json("layout.resize"), parse_json(R"({"weight": )" + w + "}").value());
        ours += parsed ? parsed.value().back() + "\n" : "! " + parsed.error().text() + "\n";
    }
    const std::string python = support::run_python(
        "import json, sys\n"
        "for line in sys.stdin:\n"
        "    w = json.loads(line)\n"
        "    t = '%.4f' % w\n"
        "    ok = 0 < w <= 1 and t != '0.0000'\n"
        "    sys.stdout.write((t if ok else '! weight must be in (0, 1]') + '\\n')\n",
        input);
    EXPECT_EQ(ours, python);

    // Outside (0, 1], not a number, or so small that it would reach the app as 0.
    for (const char* w : {"0", "-0.5", "1.5", "1.00001", "0.00001", "0.00004999", "\"0.5\"", "true", "null",
                          "NaN", "Infinity", "-Infinity", "18446744073709551615"}) {
        EXPECT_EQ(arguments(R"("layout.resize")", (R"({"weight": )" + std::string(w) + "}").c_str()),
                  (Args{"! weight must be in (0, 1]"}))
            << w;
    }
}

// The answer, or "! <failure>".
std::string answer_of(const std::string& out, const std::string& err = "") {
    auto answer = app_answer_from_output(out, err);
    if (!answer) return "! " + answer.error().text();
    return answer.value().dump();
}

TEST(AppLayout, TheAppsOutputBecomesTheAnswer) {
    const std::string long_line = std::string(20, ' ') + std::string(299, 'a') + "\xc3\xa9" + "zzz";
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    struct Case {
        std::string out;
        std::string err;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "", "{}"},
        {"{\"ok\": true}\n", "ignored", R"({"ok":true})"},
        {"[1, 2]", "", R"({"result":[1,2]})"},
        {"\"text\"", "", R"({"result":"text"})"},
        {"null", "", R"({"result":null})"},
        {R"({"error": false, "x": 1})", "", R"({"error":false,"x":1})"},
        {R"({"error": "", "x": 1})", "", R"({"error":"","x":1})"},
        {R"({"error": {}})", "", R"({"error":{}})"},
        {R"({"error": "no such pane"})", "", "! no such pane"},
        {R"({"error": {"code": 3}})", "", "! {'code': 3}"},
        {R"({"error": [1]})", "", "! [1]"},
        {R"({"error": ")" + std::string(301, 'e') + R"("})", "", "! " + std::string(300, 'e')},
        {"  oops \n", "", "! oops"},
        {"oops", "  \tbad things happened\n", "! bad things happened"},
        {"oops", " \n ", "! no answer"},
        {" \n", "", "! no answer"},
        {long_line, "", "! " + std::string(299, 'a') + "\xc3\xa9"},
        {"\xff{", "", "! \xef\xbf\xbd{"},
        {deep, "", "! " + deep.substr(0, 300)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer_of(c.out, c.err), c.expected) << c.out << " / " << c.err;
    }
}

}  // namespace
}  // namespace vesk
