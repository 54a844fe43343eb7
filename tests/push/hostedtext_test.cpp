// The lines made of the hosted relay's answers: sizes, limits, the plan, revocations.
#include "push/hostedtext.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

TEST(HostedText, FormatSize) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},          {1023, "1023 bytes"},       {1024, "1 KB"},
        {1536, "1.5 KB"},        {1'048'575, "1024 KB"},     {1'048'576, "1 MB"},
        {2'097'152, "2 MB"},     {1'101'005, "1.1 MB"}, {1'101'004, "1 MB"},      {5'368'709'120, "5 GB"},
        {10'737'418'240, "10 GB"}, {18'446'744'073'709'551'615ull, "17179869184 GB"},
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(format_size(bytes), want) << bytes;
}

TEST(HostedText, LimitsAndPlan) {
    EXPECT_EQ(format_hosted_limits(Json::parse(R"({"devices": 1, "bytesPerMonth": 10737418240})")),
              "1 phone or tablet online at once, 10 GB a month");
    EXPECT_EQ(format_hosted_limits(Json::parse(R"({"devices": 0, "bytesPerMonth": 1})")),
              "0 phones or tablets online at once, 1 bytes a month");
    for (const char* bad : {R"({"devices": 2.0, "bytesPerMonth": 1})", R"({"devices": -1, "bytesPerMonth": 1})",
                            R"({"devices": 1e3, "bytesPerMonth": 1})", R"({"devices": 1})", R"([])", "null"}) {
        EXPECT_EQ(format_hosted_limits(Json::parse(bad)), std::nullopt) << bad;
    }
    struct Case {
        const char* status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"[]", {"plan "}},
        {R"({"plan": "team", "limits": {"devices": 2.0, "bytesPerMonth": 1}})", {"plan team"}},
        {R"({"plan": "free", "limits": {"devices": 3, "bytesPerMonth": 2048}, "usage": {"bytes": 1536, "month": "2024-05"},
             "online": {"phones": 2}})",
         {"plan free: 3 phones or tablets online at once, 2 KB a month", "forwarded in 2024-05: 1.5 KB",
          "phones or tablets online now: 2"}},
        {R"({"plan": 7, "usage": {"month": "x"}, "online": {}})", {"plan "}},
        {R"({"plan": "p", "usage": {"bytes": 5}})", {"plan p", "forwarded in : 5 bytes"}},
        {R"({"plan": " a\u001b[2Jb                                              long "})",
         {"plan a [2Jb"}},
    };
    for (const Case& c : cases) EXPECT_EQ(format_hosted_plan(Json::parse(c.status)), c.lines) << c.status;
}

TEST(HostedText, Revocations) {
    auto notice_of = [](std::uint16_t status, const std::string& body) {
        return hosted_relay_error(HostedRelayReply{status, std::nullopt, body});
    };
    auto notice = notice_of(403, R"({"code": "revoked", "revoked": "2024-05-01T10:00:00Z", "deleteAt": "soon"})");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->revoked_on, "2024-05-01");
    EXPECT_EQ(notice->delete_at, std::nullopt);
    EXPECT_EQ(format_retention_notice(*notice, ""),
              (std::vector<std::string>{
                  "blocked by the relay operator on 2024-05-01 UTC: neither of this host's credentials works there any more",
                  "the relay keeps its record until the operator's retention period ends, then deletes it",
                  "to have it deleted sooner, ask at https://vesk.example/support (privacy: https://vesk.example/privacy)"}));
    auto dated = notice_of(403, R"({"code": "revoked", "deleteAt": "2024-06-01"})");
    ASSERT_TRUE(dated);
    EXPECT_EQ(format_retention_notice(*dated, "h1")[0],
              "blocked by the relay operator: neither of this host's credentials works there any more");
    EXPECT_EQ(format_retention_notice(*dated, "h1")[1], "the relay keeps its record until 2024-06-01 UTC, then deletes it");
    EXPECT_NE(format_retention_notice(*dated, "h1")[2].find(", giving this host's id h1 (privacy:"), std::string::npos);
    EXPECT_FALSE(notice_of(403, R"({"code": "blocked"})"));
    EXPECT_FALSE(notice_of(403, "not json"));
    EXPECT_FALSE(notice_of(401, R"({"code": "revoked"})"));
    EXPECT_FALSE(notice_of(403, R"(["revoked"])"));
    auto undated = notice_of(403, R"({"code": "revoked", "revoked": "2024-5-01", "deleteAt": 20240601})");
    ASSERT_TRUE(undated);
    EXPECT_EQ(undated->revoked_on, std::nullopt);
    EXPECT_EQ(undated->delete_at, std::nullopt);
}

}  // namespace
}  // namespace vesk
