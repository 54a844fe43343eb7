// The hosted relay client against the test hosted relay over TLS on 127.0.0.1: the request
// bytes, answers of every shape, the size cap, the deadline, and the checks made before any
// connection.
#include "push/hostedclient.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/https_fakes.h"
#include "support/runtime.h"

namespace vesk {
namespace {

class HostedClient : public support::TempDirRuntimeTest {
protected:
    HostedClient() : TempDirRuntimeTest("vesk-hosted-client") {}

    Result<HostedRelayReply> request(const std::string& method, const std::string& base, const std::string& path,
                                     std::optional<std::string> credential = std::nullopt) {
        return rt_->block_on(hosted_relay_request(method, base, path, std::move(credential)));
    }
    // The reply's status and body, or the failure's text.
    std::string outcome(const nlohmann::json& scripted) {
        relay_.script(nlohmann::json::array({scripted}));
        auto reply = request("GET", relay_.url(), "/v1/hosts/self");
        if (!reply) return "failed: " + reply.error().text();
        return std::to_string(reply->status) + " " + reply->body;
    }

    support::FakeHostedRelay relay_{dir_};
};

constexpr const char* kCredential = "rc.h1.abcdefghijklmnop";

TEST_F(HostedClient, RequestBytes) {
    const std::string port = std::to_string(relay_.port());
    auto got = request("GET", "https://localhost:" + port + "/api/", "/v1/hosts/self", std::string(kCredential));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->status, 401);  // an unknown credential
    ASSERT_TRUE(request("POST", relay_.url("/api"), "/v1/hosts").ok());
    ASSERT_TRUE(request("DELETE", relay_.url(), "/v1/hosts/self", std::string(kCredential)).ok());
    const auto seen = relay_.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["head"], "GET /api/v1/hosts/self HTTP/1.1\r\nHost: localhost:" + port +
                                   "\r\nAuthorization: Bearer rc.h1.abcdefghijklmnop\r\nAccept: application/json\r\n"
                                   "User-Agent: vesk/1.9.0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(seen[1]["head"], "POST /api/v1/hosts HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                   "\r\nContent-Length: 0\r\nAccept: application/json\r\n"
                                   "User-Agent: vesk/1.9.0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(seen[2]["head"], "DELETE /v1/hosts/self HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                   "\r\nAuthorization: Bearer rc.h1.abcdefghijklmnop\r\nContent-Length: 0\r\n"
                                   "Accept: application/json\r\nUser-Agent: vesk/1.9.0\r\nConnection: close\r\n\r\n");
    for (const auto& r : seen) EXPECT_EQ(r["body"], "");
}

TEST_F(HostedClient, AnswersOfEveryShape) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string fill(65'536 - head.size(), 'x');
    struct Case {
        nlohmann::json answer;
        std::string want;
    };
    const Case cases[] = {
        {{{"raw", head + fill}}, "200 " + fill},
        {{{"raw", head + fill + "y"}}, "failed: its answer is too long"},
        {{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;x\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"}},
         "200 abcdefghijklmnopqrstuvwxyz"},
        {{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n"}},
         "failed: its answer has a malformed chunk"},
        {{{"raw", "HTTP/1.0 200 OK\r\n\r\nuntil the close"}, {"notify", false}}, "200 until the close"},
        {{{"raw", "HTTP/1.1 200 OK\r\n\r\nwith the alert"}}, "200 with the alert"},
        {{{"raw", "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}"}}, "201 {}"},
        {{{"raw", "HTTP/1.1 100 Continue\r\n\r\n"}, {"notify", false}},
         "failed: its answer ended before its headers did"},
        {{{"raw", "HTTP/2 200\r\n\r\n"}}, "failed: it did not answer in HTTP"},
        {{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, {"notify", false}},
         "failed: its answer ended in the middle of its body"},
        {{{"status", 503}, {"headers", {{"Retry-After", "30"}}}, {"body", "{\"error\": \"busy\"}"}},
         "503 {\"error\": \"busy\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.answer), c.want) << c.answer.dump().substr(0, 120);
}

TEST_F(HostedClient, RetryAfterComesWithTheReply) {
    relay_.script(nlohmann::json::array({{{"status", 429}, {"headers", {{"Retry-After", "30"}}}}}));
    auto reply = request("POST", relay_.url(), "/v1/hosts");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, 429);
    EXPECT_EQ(reply->retry_after, std::optional<std::uint64_t>(30));
}

TEST_F(HostedClient, ChecksBeforeAnyConnection) {
    struct Case {
        std::string base;
        std::optional<std::string> credential;
        std::string want;
    };
    const Case cases[] = {
        {relay_.url(), std::string(15, 'a'), "the stored credential is malformed"},
        {relay_.url(), std::string("rc.h1 abcdefghijklm"), "the stored credential is malformed"},
        {relay_.url(), std::string("rc:h1.abcdefghijklm"), "the stored credential is malformed"},
        {"http://127.0.0.1:" + std::to_string(relay_.port()), std::nullopt, "url must be https"},
        {"https://127.0.0.1:0", std::nullopt, "bad port in url"},
    };
    for (const Case& c : cases) {
        auto reply = request("GET", c.base, "/v1/hosts/self", c.credential);
        ASSERT_FALSE(reply.ok()) << c.base;
        EXPECT_EQ(reply.error().text(), c.want) << c.base;
    }
    EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(HostedClient, AnUnreachableService) {
    auto refused = request("GET", "https://127.0.0.1:1", "/v1/hosts/self");  // nothing listens there
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().text().starts_with("cannot reach it (")) << refused.error().text();
}

TEST_F(HostedClient, ASilentServiceRunsIntoTheDeadline) {
    relay_.script(nlohmann::json::array({{{"silence", true}}}));
    auto reply = request("GET", relay_.url(), "/v1/hosts/self");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text(), "it did not answer in time");
}

}  // namespace
}  // namespace vesk
