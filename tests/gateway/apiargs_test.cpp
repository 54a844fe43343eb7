// The argument readers of the /api routes: body objects, members with and without defaults,
// optional pane ids, key lists, the caller's id and the agent-kind keys, in Python's terms.
#include "gateway/apiargs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

std::string dumps(const Json& value) { return json_dumps(value, kJsonPythonDefault); }

TEST(ApiArgsTest, BodyObjectOrEmpty) {
    const std::vector<std::pair<std::string, const char*>> cases = {
        {R"({"a": 1})", R"({"a": 1})"},
        {" \r\n\t{\"a\": [1, {\"b\": null}]}\n ", R"({"a": [1, {"b": null}]})"},
        {R"({"a": 1, "a": 2})", R"({"a": 2})"},
        {R"({"n": NaN})", R"({"n": NaN})"},
        {"", "{}"},
        {"   ", "{}"},
        {"[1]", "{}"},
        {"5", "{}"},
        {"null", "{}"},
        {R"({"a": 1} x)", "{}"},
        {R"({"a": 1}{})", "{}"},
        {"{\"a\": \"\xff\"}", "{}"},          // not UTF-8
        {"\xef\xbb\xbf{\"a\": 1}", "{}"},     // a byte-order mark is not JSON
        {"{\"a\": 1}\v", "{}"},               // only blanks, tabs, CR and LF may follow
        {"{'a': 1}", "{}"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(dumps(api_body_object(body)), expected) << body;
}

TEST(ApiArgsTest, MembersTellMissingFromNull) {
    const Json body = Json::parse(R"({"t": "x", "n": null, "i": 5, "f": 2.0, "b": false, "l": ["a", 1], "o": {"k": "v"}})");
    EXPECT_TRUE(json_body_get(body, "missing").is_null());
    EXPECT_EQ(json_body_get(body, "i"), 5);
    EXPECT_TRUE(json_body_get(Json::array(), "i").is_null());
    const std::vector<std::pair<const char*, const char*>> texts = {
        {"t", "x"}, {"n", "None"}, {"i", "5"}, {"f", "2.0"}, {"b", "False"},
        {"l", "['a', 1]"}, {"o", "{'k': 'v'}"}, {"missing", "fallback"},
    };
    for (const auto& [key, expected] : texts) EXPECT_EQ(json_body_text(body, key, "fallback"), expected) << key;
}

TEST(ApiArgsTest, PaneIdsAreTruthyValuesAsText) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"null", std::nullopt}, {"false", std::nullopt}, {"0", std::nullopt}, {"0.0", std::nullopt},
        {"\"\"", std::nullopt}, {"[]", std::nullopt}, {"{}", std::nullopt},
        {"\"p1\"", "p1"}, {"\" \"", " "}, {"7", "7"}, {"true", "True"}, {"-1.5", "-1.5"},
        {"[0]", "[0]"}, {"{\"a\": \"b\"}", "{'a': 'b'}"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(json_to_pane_id(Json::parse(value)), expected) << value;
}

TEST(ApiArgsTest, ListsToStringsUpToTheLimit) {
    EXPECT_EQ(json_list_to_strings(Json::parse(R"(["a", 1, null, true, 1e100, [2], "it's"])"), 16),
              (std::vector<std::string>{"a", "1", "None", "True", "1e+100", "[2]", "it's"}));
    EXPECT_EQ(json_list_to_strings(Json::parse(R"(["a", "b", "c"])"), 2), (std::vector<std::string>{"a", "b"}));
    for (const char* other : {"\"abc\"", "null", "{\"a\": 1}", "3"})
        EXPECT_TRUE(json_list_to_strings(Json::parse(other), 16).empty()) << other;
}

TEST(ApiArgsTest, DeviceIdText) {
    EXPECT_EQ(api_device_id(Json::parse(R"({"id": "abc"})")), "abc");
    EXPECT_EQ(api_device_id(Json::parse(R"({"id": 12})")), "12");
    EXPECT_EQ(api_device_id(Json::parse(R"({"id": null})")), "None");
    EXPECT_EQ(api_device_id(Json::parse(R"({"name": "x"})")), "None");
}

TEST(ApiArgsTest, AgentKindKeys) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"\"Claude\"", "claude"}, {"\"  codex \\t\"", "codex"}, {"\"\\u3000gemini\\u2003\"", "gemini"},
        {"\"\"", "shell"}, {"null", "shell"}, {"0", "shell"}, {"false", "shell"}, {"[]", "shell"},
        {"[\"claude\"]", "shell"}, {"{\"a\": 1}", "shell"}, {"true", "true"}, {"12", "12"},
        {"-3", "shell"}, {"1.5", "1.5"}, {"\"my-agent_2.0\"", "my-agent_2.0"}, {"\"-x\"", "shell"},
        {"\"_x\"", "shell"}, {"\"a b\"", "shell"}, {"\"\\u212Aimi\"", "kimi"},
        {"\"abcdefghijklmnopqrstuvwxyz012345\"", "abcdefghijklmnopqrstuvwxyz012345"},
        {"\"abcdefghijklmnopqrstuvwxyz0123456\"", "shell"}, {"\"caf\\u00e9\"", "shell"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(agent_kind_key(Json::parse(value)), expected) << value;
}

TEST(ApiArgsTest, PaneAgentNamesSortedWithoutRepeats) {
    EXPECT_EQ(dumps(pane_agent_names(Json::parse(
                  R"([{"agent": "codex"}, {"agent": "Claude "}, {"agent": "claude"}, {"pane_id": "p"}, "odd", {"agent": "Zed"}, {"agent": "aider"}])"))),
              R"(["aider", "claude", "codex", "shell", "zed"])");
    EXPECT_EQ(dumps(pane_agent_names(Json::array())), "[]");
    EXPECT_EQ(dumps(pane_agent_names(Json::parse(R"({"agent": "x"})"))), "[]");
}

}  // namespace
}  // namespace vesk
