// The phone id rule, and the refusal text with Python's repr() of the value.
#include "tavro/phoneid.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

TEST(PhoneId, Rule) {
    const struct {
        std::string id;
        bool ok;
    } cases[] = {
        {"p1", true},
        {"7", true},
        {"a", true},
        {"Z9_.:x", true},
        {"w1:t2.p3_4", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"-p1", false},
        {"--help", false},
        {"_p", false},
        {".p", false},
        {":p", false},
        {"p-1", false},
        {"p 1", false},
        {"p1\n", false},
        {std::string("p\0", 2), false},
        {"p/1", false},
        {"caf\xc3\xa9", false},
        {"\xef\xbc\x91", false},  // a full-width digit
    };
    for (const auto& c : cases) EXPECT_EQ(is_phone_id(c.id), c.ok) << c.id;
}

TEST(PhoneId, RefusalText) {
    EXPECT_EQ(check_phone_id("pane", "p1"), std::nullopt);
    EXPECT_EQ(check_phone_id("pane", ""), "bad pane: ''");
    EXPECT_EQ(check_phone_id("target", "it's"), "bad target: \"it's\"");
    EXPECT_EQ(check_phone_id("tab", "a\tb\\"), "bad tab: 'a\\tb\\\\'");
    EXPECT_EQ(check_phone_id_value("pane", Json()), "bad pane: None");
    EXPECT_EQ(check_phone_id_value("id", Json(7)), "bad id: 7");
    EXPECT_EQ(check_phone_id_value("space", Json::parse(R"(["w1"])")), "bad space: ['w1']");
    EXPECT_EQ(check_phone_id_value("space", Json("w1")), std::nullopt);
    EXPECT_EQ(check_phone_id_value("space", Json("-w1")), "bad space: '-w1'");
}

}  // namespace
}  // namespace vesk
