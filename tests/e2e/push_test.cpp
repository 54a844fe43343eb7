// The phone's push and notification routes through a real `vesk serve --host 127.0.0.1` (the
// build that trusts the test authority), with the test push service on 127.0.0.1: what a
// registration stores, the sealed test notification the service opens, and what each answer
// of the service makes of the registration.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/push_gateway.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Answer = support::ApiAnswer;

using support::kPushKey;
using support::kPushRegistration;
using support::kPushSecret;

class PushRoutes : public support::PushGatewayTest {
protected:
    PushRoutes() : PushGatewayTest("vesk-e2e-push") {}
    fs::path state_file() const { return home() / "cfg" / "tavro-mobile" / "state.json"; }
    nlohmann::json stored_device() {
        const auto document = nlohmann::json::parse(support::read_file(state_file()));
        for (const auto& d : document["devices"]) {
            if (d["id"] == device_) return d;
        }
        return nullptr;
    }
    ino_t state_inode() {
        struct stat st {};
        ::stat(state_file().c_str(), &st);
        return st.st_ino;
    }
};

TEST_F(PushRoutes, RegistrationRefusalsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string before = support::read_file(state_file());
    const std::string port = std::to_string(push_->port());
    struct Case {
        nlohmann::json body;
        std::string error;
    };
    auto with = [&](const char* key, const std::string& value) {
        nlohmann::json body = registration(push_->url());
        body[key] = value;
        return body;
    };
    const Case cases[] = {
        {with("url", "http://127.0.0.1:" + port), "url must be https"},
        {with("url", "HTTPS://127.0.0.1:" + port), "url must be https"},
        {with("url", "https://127.0.0.1:99999"), "bad port in url"},
        {with("key", kPushKey.substr(0, 42)), "key must be 32 bytes, base64url without padding"},
        {with("key", kPushKey + "="), "key must be 32 bytes, base64url without padding"},
        {with("id", "short_id"), "id is not a push registration id"},
    };
    for (const Case& c : cases) {
        const Answer refused = send("POST /api/push/register", c.body);
        EXPECT_EQ(refused.status, 400) << c.body.dump();
        EXPECT_EQ(refused.body, "{\"error\": \"" + c.error + "\"}");
    }
    EXPECT_EQ(support::read_file(state_file()), before);
    EXPECT_EQ(send("GET /api/notify/set").status, 404);
    EXPECT_EQ(send("POST /api/push/other").status, 404);
    EXPECT_EQ(send("POST /api/notify/get").status, 404);
}

TEST_F(PushRoutes, TestNotificationDeliveredThenGone) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Answer registered = send("POST /api/push/register", registration(push_->url("/")));
    EXPECT_EQ(registered.status, 200);
    EXPECT_EQ(registered.body, R"({"ok": true, "result": {"registered": true}})");
    EXPECT_EQ(stored_device()["push"], registration(push_->url()));

    const Answer delivered = send("POST /api/push/test");
    EXPECT_EQ(delivered.body, R"({"ok": true, "result": {"status": "delivered", "detail": ""}})");
    auto seen = push_->requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string body = seen[0]["body"];
    EXPECT_EQ(seen[0]["head"], "POST /v1/registrations/" + kPushRegistration +
                                   "/notifications HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(push_->port()) +
                                   "\r\nAuthorization: Bearer " + kPushSecret +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nUser-Agent: vesk/1.9.0\r\nConnection: close\r\n\r\n");
    const auto sent = nlohmann::ordered_json::parse(body);
    EXPECT_EQ(sent["kind"], "done");
    EXPECT_EQ(sent["collapse"], "test");
    const std::string opened = seen[0]["opened"];
    const auto payload = nlohmann::ordered_json::parse(opened);
    EXPECT_EQ(opened, R"({"h":"E2EHOST","p":"","a":"vesk","k":"done","m":"Test notification","pane":"","t":)" +
                          std::to_string(payload["t"].get<std::int64_t>()) + "}");
    EXPECT_GT(payload["t"].get<std::int64_t>(), 1'700'000'000);

    push_->answer_status(404);
    EXPECT_EQ(send("POST /api/push/test").body,
              R"({"ok": true, "result": {"status": "failed", "detail": "push service answered 404"}})");
    EXPECT_TRUE(stored_device().contains("push"));

    push_->answer_status(410);
    EXPECT_EQ(send("POST /api/push/test").body, R"({"ok": true, "result": {"status": "gone", "detail": "410"}})");
    EXPECT_FALSE(stored_device().contains("push"));
    const Answer none = send("POST /api/push/test");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"error": "no push registration for this device"})");
}

TEST_F(PushRoutes, ASilentServiceTimesOut) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(send("POST /api/push/register", registration(push_->url())).status, 200);
    push_->answer_silence();
    EXPECT_EQ(send("POST /api/push/test").body,
              R"({"ok": true, "result": {"status": "failed", "detail": "push service timed out"}})");
}

TEST_F(PushRoutes, UnregisteringTwiceWritesOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(send("POST /api/push/register", registration(push_->url())).status, 200);
    const std::string unregistered = R"({"ok": true, "result": {"registered": false}})";
    EXPECT_EQ(send("POST /api/push/unregister").body, unregistered);
    EXPECT_FALSE(stored_device().contains("push"));
    const ino_t written = state_inode();
    EXPECT_EQ(send("POST /api/push/unregister").body, unregistered);
    EXPECT_EQ(state_inode(), written);
}

TEST_F(PushRoutes, NotificationChoices) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Answer set = send("POST /api/notify/set", nlohmann::json::parse(R"({"prefs": {"done": {" Claude ": false, "x": true}}})"));
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, R"({"ok": true, "result": {"prefs": {"blocked": {}, "done": {"claude": false}}}})");
    EXPECT_EQ(stored_device()["notify"], nlohmann::json::parse(R"({"blocked": {}, "done": {"claude": false}})"));
    EXPECT_EQ(send("GET /api/notify/get").body,
              R"({"ok": true, "result": {"prefs": {"blocked": {}, "done": {"claude": false}}, "agents": [], "push": true}})");
    EXPECT_EQ(send("POST /api/notify/set").body, R"({"ok": true, "result": {"prefs": {"blocked": {}, "done": {}}}})");
}

TEST_F(PushRoutes, TheShippedProgramTrustsOnlyTheWebAnchors) {
    ASSERT_NO_FATAL_FAILURE(start(VESK_BINARY));
    ASSERT_EQ(send("POST /api/push/register", registration(push_->url())).status, 200);
    const auto answer = nlohmann::json::parse(send("POST /api/push/test").body);
    EXPECT_EQ(answer["result"]["status"], "failed");
    const std::string detail = answer["result"]["detail"];
    EXPECT_TRUE(detail.starts_with("TLS to the push service failed (")) << detail;
    EXPECT_TRUE(push_->requests().empty());
}

}  // namespace
}  // namespace vesk
