// The core daemon's lines: the request text against Python's json.dumps, and the reading of
// replies (ids, the error rule, what is skipped).
#include "desktop/corewire.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/python_oracle.h"

namespace vesk {
namespace {

TEST(CoreWire, RequestLinesAreJsonDumpsOfTheRequestObject) {
    VESK_SKIP_WITHOUT_PYTHON();
    struct Case {
        std::int64_t id;
        std::string method;
        Json params;
    };
    const std::vector<Case> cases = {
        {1, "hello", Json::parse(R"({"generation": 1})")},
        {2, "terminal.list", Json::object()},
        {42, "doc.get", Json::parse(R"({"name": "tavro-app", "on": "m1"})")},
        {9007199254740993, "m\u00e9thode \"q\"", Json::parse(R"({"a": [1, 2.5, null, true], "b": {"\u00fc": "\ud83d\ude00\n"}})")},
    };
    std::string input;
    std::string ours;
    for (const Case& c : cases) {
        Json row = Json::array({c.id, c.method, c.params});
        input += row.dump() + "\n";
        ours += core_request_line(c.id, c.method, c.params);
    }
    const std::string python = support::run_python(
        "import json, sys\n"
        "for line in sys.stdin:\n"
        "    i, m, p = json.loads(line)\n"
        "    sys.stdout.write(json.dumps({'jsonrpc': '2.0', 'id': i, 'method': m, 'params': p}) + '\\n')\n",
        input);
    EXPECT_EQ(ours, python);
    EXPECT_EQ(core_request_line(1, "hello", cases[0].params),
              "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"hello\", \"params\": {\"generation\": 1}}\n");
}

TEST(CoreWire, ReplyIdsMustBeIntegralNumbers) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* id;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"2", 2},       {"7.0", 7},         {"-3", -3},      {"0", 0},
        {"1e300", kMax}, {"-1e300", kMin},  {"18446744073709551615", kMax},
        {"2.5", std::nullopt},  {"\"2\"", std::nullopt}, {"true", std::nullopt},
        {"null", std::nullopt}, {"NaN", std::nullopt},   {"Infinity", std::nullopt},
        {"[2]", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core_reply_id(parse_json(c.id).value()), c.expected) << c.id;
    }
}

TEST(CoreWire, RepliesAreReadByTheirIdAndErrorWinsOverResult) {
    struct Case {
        const char* line;
        bool read;
        std::int64_t id;
        bool failed;
        const char* value;  // the result as JSON, or the message
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc": "2.0", "id": 2, "result": {"a": 1}})" "\n", true, 2, false, R"({"a":1})"},
        {R"({"id": 2})", true, 2, false, "null"},
        {R"({"id": 2.0, "result": [1]})" "\r\n", true, 2, false, "[1]"},
        {R"(  {"id": 3, "result": null}  )", true, 3, false, "null"},
        {R"({"id": 2, "error": {"message": "no such doc"}, "result": 1})", true, 2, true, "no such doc"},
        {R"({"id": 2, "error": null})", true, 2, true, "{}"},
        {R"({"id": 2, "error": false})", true, 2, true, "{}"},
        {R"({"id": 2, "error": ""})", true, 2, true, "{}"},
        {R"({"id": 2, "error": {"code": 3}})", true, 2, true, "{'code': 3}"},
        {R"({"id": 2, "error": {"code": 3, "message": ""}})", true, 2, true, "{'code': 3, 'message': ''}"},
        {R"({"id": 2, "error": {"message": 5}})", true, 2, true, "5"},
        {R"({"id": 2, "error": {"message": ["x", null]}})", true, 2, true, "['x', None]"},
        {R"({"id": 2, "error": "plain text"})", true, 2, true, "plain text"},
        {R"({"id": 2, "error": [1, "é"]})", true, 2, true, "[1, '\xc3\xa9']"},
        {R"({"id": 2, "error": 0.5})", true, 2, true, "0.5"},
        {R"({"id": "2", "result": 1})", false, 0, false, ""},
        {R"({"id": 2.5, "result": 1})", false, 0, false, ""},
        {R"({"method": "notice", "params": {}})", false, 0, false, ""},
        {R"([{"id": 2}])", false, 0, false, ""},
        {"not json\n", false, 0, false, ""},
        {R"({"id": 2} {"id": 3})", false, 0, false, ""},
        {"\n", false, 0, false, ""},
    };
    for (const Case& c : cases) {
        auto reply = parse_core_reply(c.line);
        ASSERT_EQ(reply.has_value(), c.read) << c.line;
        if (!reply) continue;
        EXPECT_EQ(reply->id, c.id) << c.line;
        EXPECT_EQ(reply->failed, c.failed) << c.line;
        if (c.failed) {
            EXPECT_EQ(reply->message, c.value) << c.line;
        } else {
            EXPECT_EQ(reply->result.dump(), c.value) << c.line;
        }
    }
}

TEST(CoreWire, ARepliedValueNestedPastTheReadersLimitIsSkipped) {
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    EXPECT_FALSE(parse_core_reply(R"({"id": 2, "result": )" + deep + "}"));
    const std::string fits = std::string(500, '[') + std::string(500, ']');
    EXPECT_TRUE(parse_core_reply(R"({"id": 2, "result": )" + fits + "}"));
}

}  // namespace
}  // namespace vesk
