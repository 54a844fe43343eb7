// Reply shapes, link collection and the front cut of pane text; the measure is checked against
// python3's json.dumps.
#include "tavro/reply.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/python_oracle.h"

namespace vesk {
namespace {

std::string dumps(const Json& value) { return json_dumps(value, kJsonPythonDefault); }

TEST(ReplyResult, ObjectAndList) {
    const struct {
        const char* reply;
        const char* object;
        const char* list;  // under "items"
    } cases[] = {
        {R"({"result": {"items": [1]}, "items": [2]})", R"({"items": [1]})", "[1]"},
        {R"({"result": [3], "items": [2]})", R"({"result": [3], "items": [2]})", "[2]"},
        {R"({"items": {"a": 1}})", R"({"items": {"a": 1}})", "[]"},
        {R"({"result": null})", R"({"result": null})", "[]"},
        {"[1, 2]", "{}", "[]"},
        {"null", "{}", "[]"},
        {R"({"raw": "text"})", R"({"raw": "text"})", "[]"},
    };
    for (const auto& c : cases) {
        const Json reply = Json::parse(c.reply);
        EXPECT_EQ(dumps(reply_result_object(reply)), c.object) << c.reply;
        EXPECT_EQ(dumps(reply_result_list(reply, "items")), c.list) << c.reply;
    }
}

TEST(RunningSessions, TruthyRunningOnly) {
    EXPECT_EQ(dumps(running_sessions(parse_json(
                  R"({"sessions": [{"running": 1.5}, {"running": {}}, {"running": {"x": 0}}, 7, {"running": NaN}]})")
                                         .value())),
              R"([{"running": 1.5}, {"running": {"x": 0}}, {"running": NaN}])");
    EXPECT_EQ(dumps(running_sessions(Json::parse(R"({"sessions": "a"})"))), "[]");
    EXPECT_EQ(dumps(running_sessions(Json::parse("[]"))), "[]");
}

TEST(PaneReplyText, KeyOrderAndTypes) {
    const struct {
        const char* reply;
        const char* text;
    } cases[] = {
        {R"({"result": {"content": "c", "text": "t"}})", "t"},
        {R"({"result": {"text": {"a": 1}, "content": "c"}})", "c"},
        {R"({"output": [1.0, "x", [1, "y"], {"k": null}], "lines": ["z"]})", "1.0\nx\n[1, 'y']\n{'k': None}"},
        {R"({"raw": "r", "lines": ["z"]})", "r"},
        {R"({"lines": ["a", "", "b"]})", "a\n\nb"},
        {R"({"lines": "not a list"})", ""},
        {R"({"result": {"text": null}, "text": "outer"})", ""},
        {R"("just a text")", ""},
        {R"({"text": []})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pane_reply_text(Json::parse(c.reply)), c.text) << c.reply;
}

TEST(PaneTextLinks, TrimmingAndLength) {
    const struct {
        const char* text;
        std::vector<std::string> links;
    } cases[] = {
        {"(see https://a.example/x).", {"https://a.example/x"}},
        {"https://a.example/wiki/A_(b)", {"https://a.example/wiki/A_(b)"}},
        {"https://a.example/q?x=[1]]", {"https://a.example/q?x=[1]"}},
        {"{https://a.example/}!?*;:,.", {"https://a.example/"}},
        {"http://a.bcd", {"http://a.bcd"}},          // 12 bytes: kept
        {"http://a.bc and http://a.b.", {}},          // 11 bytes, and shorter once trimmed
        {"<https://a.example/p>|'http://b.example/q'", {"http://b.example/q", "https://a.example/p"}},
        {"xhttps://a.example/1\"https://a.example/2`", {"https://a.example/2", "https://a.example/1"}},
        {"https:// no link; HTTPS://a.example/upper ftp://a.example/x", {}},
        {"http://x.example/\xc3\xa9t\xc3\xa9", {"http://x.example/"}},
        {"http://a.example/1 http://a.example/2 http://a.example/1 http://a.example/1",
         {"http://a.example/1", "http://a.example/2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(pane_text_links(c.text), c.links) << c.text;
}

TEST(PaneTextLinks, TheLastFiftyDistinctLinksMostRecentFirst) {
    std::string text;
    for (int i = 0; i < 60; ++i) text += "https://host.example/" + std::to_string(i) + "\n";
    const auto links = pane_text_links(text);
    ASSERT_EQ(links.size(), 50u);
    EXPECT_EQ(links.front(), "https://host.example/59");
    EXPECT_EQ(links.back(), "https://host.example/10");
}

// python3's len(json.dumps(text)) for each text, one per line of its output.
std::vector<std::size_t> python_dump_lens(const std::vector<std::string>& texts) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto input = dir / ("vesk-dumplen-" + std::to_string(::getpid()) + ".json");
    std::ofstream(input) << json_dumps(Json(texts), kJsonPythonDefaultUnicode);
    const std::string command =
        "python3 -c 'import json,sys; [print(len(json.dumps(t))) for t in json.load(open(sys.argv[1]))]' " +
        input.string();
    std::vector<std::size_t> lens;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[64];
        while (std::fgets(line, sizeof line, pipe)) lens.push_back(std::stoul(line));
        ::pclose(pipe);
    }
    std::filesystem::remove(input);
    return lens;
}

TEST(PaneTextMeasure, MatchesPythonJsonDumps) {
    VESK_SKIP_WITHOUT_PYTHON();
    std::vector<std::string> texts = {"", "a", "\"\\/", "\b\f\n\r\t", std::string("\x00\x01\x1f\x7f", 4),
                                      "\xc2\x80\xc2\xa0\xe2\x80\xa8\xef\xbf\xbf", "\xf0\x9f\x98\x80", "caf\xc3\xa9"};
    std::mt19937 rng(7);
    const char32_t pool[] = {'a', ' ', '"', '\\', '\n', 0x01, 0x7F, 0xE9, 0x2028, 0xFFFD, 0x1F600, 0x10FFFF};
    for (int i = 0; i < 200; ++i) {
        std::string t;
        const int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) append_utf8(pool[rng() % std::size(pool)], t);
        texts.push_back(t);
    }
    const auto expected = python_dump_lens(texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(json_string_dump_len(texts[i]), expected[i]) << i;
}

TEST(PaneTextCut, Budget) {
    // 49,150 letters measure exactly the budget with their quotes.
    EXPECT_EQ(pane_text_cut(std::string(49150, 'a')), 0u);
    // One more: the cut drops exactly one, as there is no line break after it.
    EXPECT_EQ(pane_text_cut(std::string(49151, 'a')), 1u);
    // A break in the rest moves the start past it; one that is the last character does not.
    std::string lines = std::string(100, 'a') + "\n" + std::string(49049, 'b') + "\nc";
    EXPECT_EQ(pane_text_cut(lines), 101u);
    std::string trailing = std::string(49151, 'a') + "\n";
    EXPECT_EQ(pane_text_cut(trailing), 3u);  // 49,151 letters and "\n" (2): cut 3 letters
    // Characters are never split: each "é" measures 6 bytes.
    std::string wide;
    for (int i = 0; i < 8192; ++i) wide += "\xc3\xa9";  // 8,192 × 6 + 2 = 49,154
    EXPECT_EQ(pane_text_cut(wide), 2u);
    EXPECT_EQ(json_string_dump_len(wide.substr(2)), 49148u);
}

TEST(WorkspaceTreeNode, NonObjectRecordsReadAsMissing) {
    const Json node = workspace_tree_node(Json("w"), Json::parse(R"([5])"), Json::parse(R"([null, {"pane_id": 1}])"),
                                          Json::parse(R"([7, {"pane_id": 1, "agent": "a"}, {"pane_id": null, "agent": "n"}])"));
    EXPECT_EQ(dumps(node),
              R"({"workspace_id": null, "label": null, "number": null, "focused": false, "agent_status": null, "tabs": [)"
              R"({"tab_id": null, "label": null, "focused": false, "panes": [)"
              R"({"pane_id": null, "label": "", "focused": false, "agent": "n", "agent_status": null, "cwd": null}, )"
              R"({"pane_id": 1, "label": "", "focused": false, "agent": "a", "agent_status": null, "cwd": null}]}]})");
}

}  // namespace
}  // namespace vesk
