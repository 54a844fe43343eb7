#include "state/notifyprefs.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

TEST(AgentKindRegex, WholeTextMatch) {
    struct Case {
        std::string text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"claude", true},
        {"a", true},
        {"0", true},
        {"gpt-5.1_mini", true},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {"", false},
        {"-codex", false},
        {"_codex", false},
        {".codex", false},
        {"Claude", false},
        {"co dex", false},
        {"claude\n", false},  // the end anchor is the very end, unlike Python's $
        {"claude/x", false},
        {"caf\xc3\xa9", false},
        {std::string("cl\0ude", 6), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches_agent_kind_regex(c.text), c.matches) << c.text;
    }
}

TEST(NormaliseNotifyPrefs, Table) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"null", R"({"blocked": {}, "done": {}})"},
        {"[1, 2]", R"({"blocked": {}, "done": {}})"},
        {R"("done")", R"({"blocked": {}, "done": {}})"},
        {"{}", R"({"blocked": {}, "done": {}})"},
        {R"({"done": [], "blocked": "x"})", R"({"blocked": {}, "done": {}})"},
        // Output order is fixed whatever the input order; other members are dropped.
        {R"({"done": {"codex": false}, "extra": 1, "blocked": {"claude": false}})",
         R"({"blocked": {"claude": false}, "done": {"codex": false}})"},
        {R"({"done": {"  Claude  ": false}})", R"({"blocked": {}, "done": {"claude": false}})"},
        {R"({"done": {"\u00a0CODEX\t\n": false}})",
         R"({"blocked": {}, "done": {"codex": false}})"},
        // The Kelvin sign lower-cases to an ASCII k.
        {R"({"done": {"\u212alaude": false}})", R"({"blocked": {}, "done": {"klaude": false}})"},
        // U+001C is not Unicode white space: the key keeps it and fails the pattern.
        {R"({"done": {"\u001cclaude": false}})", R"({"blocked": {}, "done": {}})"},
        {R"({"done": {"a": true, "b": "false", "c": 0, "d": null, "e": {}, "f": false}})",
         R"({"blocked": {}, "done": {"f": false}})"},
        {R"({"blocked": {"-x": false, "_x": false, "a b": false, "é": false,
                         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": false,
                         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": false}})",
         R"({"blocked": {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": false}, "done": {}})"},
        // Keys that meet after trimming and lower-casing: the first place is kept.
        {R"({"done": {"Codex": false, "claude": false, " codex": false}})",
         R"({"blocked": {}, "done": {"codex": false, "claude": false}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Json out = normalise_notify_prefs(Json::parse(c.input));
        EXPECT_EQ(out.dump(), Json::parse(c.expected).dump());
    }
}

// {"done": {<prefix>0: v, <prefix>1: v, ...}} with `count` entries.
Json done_entries(std::size_t count, const Json& value, std::string_view prefix = "k") {
    Json entries = Json::object();
    for (std::size_t i = 0; i < count; ++i) entries[std::string(prefix) + std::to_string(i)] = value;
    return Json{{"done", entries}};
}

TEST(NormaliseNotifyPrefs, KeepsAtMostThirtyTwo) {
    Json out = normalise_notify_prefs(done_entries(40, false));
    ASSERT_EQ(out["done"].size(), 32u);
    EXPECT_EQ(out["done"].begin().key(), "k0");
    EXPECT_EQ(std::prev(out["done"].end()).key(), "k31");
}

TEST(NormaliseNotifyPrefs, LooksAtTheFirstSixtyFourEntriesOnly) {
    for (std::size_t invalid : {63u, 64u}) {
        SCOPED_TRACE(invalid);
        Json in = done_entries(invalid, true, "bad");
        in["done"]["good"] = false;
        Json out = normalise_notify_prefs(in);
        EXPECT_EQ(out["done"].contains("good"), invalid == 63u);
    }
    // A full category still counts the entries it can no longer keep.
    Json in = done_entries(32, false);
    for (int i = 0; i < 40; ++i) in["done"]["late" + std::to_string(i)] = false;
    EXPECT_EQ(normalise_notify_prefs(in)["done"].size(), 32u);
}

TEST(NormaliseNotifyPrefs, IsAFixedPoint) {
    Json once = normalise_notify_prefs(
        Json::parse(R"({"blocked": {"A": false, "b": true}, "done": {"x.y-z_1": false}})"));
    EXPECT_EQ(normalise_notify_prefs(once), once);
}

TEST(NotifyAllows, OnlyAStoredFalseSilences) {
    const Json prefs = Json::parse(R"({"blocked": {}, "done": {"claude": false, "codex": true, "x": null}})");
    EXPECT_FALSE(notify_allows(prefs, "done", "claude"));
    EXPECT_TRUE(notify_allows(prefs, "blocked", "claude"));
    EXPECT_TRUE(notify_allows(prefs, "done", "gemini"));
    EXPECT_TRUE(notify_allows(prefs, "done", "codex"));
    EXPECT_TRUE(notify_allows(prefs, "done", "x"));
    EXPECT_TRUE(notify_allows(Json::parse(R"({"done": []})"), "done", "claude"));
    EXPECT_TRUE(notify_allows(Json(), "done", "claude"));
}

}  // namespace
}  // namespace vesk
