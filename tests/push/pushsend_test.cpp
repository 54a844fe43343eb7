// Push delivery: the payload and its seal, the collapse key, the request to the test push
// service over TLS on 127.0.0.1, the status classes, and what each outcome does to a device's
// remaining events and to its stored registration.
#include "push/pushsend.h"

#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "net/crypto.h"
#include "state/platform_fs.h"
#include "support/https_fakes.h"
#include "support/runtime.h"

namespace vesk {
namespace {

const std::string kKeyBytes(32, '\x2a');
const std::string kRegistration = "reg_0123456789abcdef";
const std::string kSecret(40, 's');

TEST(PushPayload, CompactUtf8AndCut) {
    PushEvent event{"desk", "proj", "claude", "done", "Fertig \xe2\x9c\x93 \"quoted\"", "%3", 1700000000};
    EXPECT_EQ(push_payload_json(event),
              R"({"h":"desk","p":"proj","a":"claude","k":"done","m":"Fertig )" "\xe2\x9c\x93" R"( \"quoted\"","pane":"%3","t":1700000000})");
    event.h = std::string(70, 'h');
    event.a = std::string(40, 'a');
    event.m = std::string(10'000, 'm');
    const Json cut = Json::parse(push_payload_json(event));
    EXPECT_EQ(cut["h"], std::string(64, 'h') + "\xe2\x80\xa6");
    EXPECT_EQ(cut["a"], std::string(32, 'a') + "\xe2\x80\xa6");
    EXPECT_EQ(cut["m"], std::string(200, 'm') + "\xe2\x80\xa6");
    // Escaped controls make each character six bytes: the budget halves until the payload fits.
    event.m = std::string(10'000, '\x01');
    const std::string small = push_payload_json(event);
    EXPECT_LE(small.size(), kPushPayloadMaxBytes);
    EXPECT_EQ(Json::parse(small)["m"], std::string(200, '\x01') + "\xe2\x80\xa6");
    event.h = event.p = event.pane = std::string(64, '\x01');
    const std::string tight = push_payload_json(event);
    EXPECT_EQ(Json::parse(tight)["m"], std::string(100, '\x01') + "\xe2\x80\xa6");
}

TEST(PushPayload, CollapseKeys) {
    const std::pair<std::string, std::string> cases[] = {
        {"%3", "pane-3"},
        {"%%%", "pane-0"},
        {"", "pane-0"},
        {"a b/c_d-e", "pane-abc_d-e"},
        {std::string(80, 'x'), "pane-" + std::string(59, 'x')},
        {"\xc3\xa9t\xc3\xa9", "pane-t"},
    };
    for (const auto& [pane, want] : cases) EXPECT_EQ(collapse_key(pane), want) << pane;
}

TEST(PushPayload, EverySealIsFresh) {
    PushDevice device;
    device.key = kKeyBytes;
    device.registration_id = kRegistration;
    const PushEvent event{"h", "p", "a", "done", "m", "%1", 1};
    const std::string payload = push_payload_json(event);
    auto one = sealed_event(device, event);
    auto two = sealed_event(device, event);
    ASSERT_TRUE(one.ok() && two.ok());
    EXPECT_NE(*one, *two);
    for (const std::string& ct : {*one, *two}) {
        EXPECT_EQ(ct.find_first_of("=+/"), std::string::npos);
        const std::string sealed = *base64url_decode(ct);
        ASSERT_EQ(sealed.size(), payload.size() + 29);
        EXPECT_EQ(sealed[0], '\x01');
        EXPECT_EQ(aead_decrypt(kKeyBytes, sealed.substr(1, 12), sealed.substr(13), kRegistration), payload);
        EXPECT_EQ(aead_decrypt(kKeyBytes, sealed.substr(1, 12), sealed.substr(13), "other"), std::nullopt);
    }
}

std::string outcome_text(const PushOutcome& outcome) {
    if (std::holds_alternative<PushDelivered>(outcome)) return "delivered";
    if (auto* gone = std::get_if<PushGone>(&outcome)) return "gone " + std::to_string(gone->status);
    if (auto* rejected = std::get_if<PushRejected>(&outcome)) return "rejected: " + rejected->text;
    return "failed: " + std::get<PushFailed>(outcome).text;
}

TEST(PushStatusLine, Classes) {
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 200 OK\r\n", "delivered"},
        {"HTTP/1.0 204\r\n", "delivered"},
        {"HTTP/1.1 +299 x\r\n", "delivered"},
        {"HTTP/1.1 401 Unauthorized\r\n", "gone 401"},
        {"HTTP/1.1 410 Gone\r\n", "gone 410"},
        {"HTTP/1.1 503 Service Unavailable\r\n", "gone 503"},
        {"HTTP/1.1 404 Not Found\r\n", "rejected: push service answered 404"},
        {"HTTP/1.1 302\r\n", "rejected: push service answered 302"},
        {"HTTP/2 200\r\n", "failed: push service sent no HTTP status"},
        {"", "failed: push service sent no HTTP status"},
        {"HTTP/1.1\r\n", "failed: push service sent no HTTP status"},
        {"HTTP/1.1 70000\r\n", "failed: push service sent no HTTP status"},
        {"HTTP/1. 200\r\n", "delivered"},
        {"HTTP/1.1 " + std::string(1'020, '1'), "failed: push service sent no HTTP status"},
        {"HTTP/1.1 201" + std::string(1'100, ' ') + "9", "delivered"},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(outcome_text(push_outcome_of_line(line)), want) << line.substr(0, 40);
}

TEST(PushStatusLine, HostHeaderOmitsPort443) {
    const std::string text = push_request_text(PushTarget{"", "rid", "sec"}, "push.example", "", "done", "c", "k");
    EXPECT_TRUE(text.starts_with("POST /v1/registrations/rid/notifications HTTP/1.1\r\nHost: push.example\r\n")) << text;
}

class PushDelivery : public support::PrivateHomeRuntimeTest {
protected:
    PushDelivery() : PrivateHomeRuntimeTest("vesk-push-delivery") {}
    void SetUp() override {
        PrivateHomeRuntimeTest::SetUp();
        auto opened = open_state();
        ASSERT_TRUE(opened.ok());
        shared_ = std::make_shared<SharedStateStore>(opened.release_value());
        push_.key(kRegistration, base64url_encode(kKeyBytes));
    }
    PushDevice device(const std::string& path = "") {
        PushDevice d;
        d.device_id = "dev1";
        d.url = push_.url(path);
        d.registration_id = kRegistration;
        d.secret = kSecret;
        d.key = kKeyBytes;
        d.notify = std::make_shared<const Json>(Json::object());
        return d;
    }
    PushSendSink sink() {
        return PushSendSink{shared_, [this](std::string_view line) {
                                std::lock_guard<std::mutex> hold(log_mutex_);
                                log_.emplace_back(line);
                            }};
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> hold(log_mutex_);
        return log_;
    }
    void send(std::vector<PushEvent> events, const std::string& path = "") {
        rt_->block_on(send_push_task(device(path), std::move(events), sink()));
    }
    PushOutcome request(const std::string& url) {
        return rt_->block_on(push_request(PushTarget{url, kRegistration, kSecret}, "done", "ct", "test"));
    }

    std::shared_ptr<SharedStateStore> shared_;
    support::FakePush push_{dir_};
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

const PushEvent kFirst{"desk", "proj", "", "done", "Finished", "%1", 1700000000};
const PushEvent kSecond{"desk", "proj", "codex", "blocked", "Needs you", "%2", 1700000001};

TEST_F(PushDelivery, TheExactRequestAndWhatThePhoneReads) {
    send({kFirst}, "/pfx/");
    const auto seen = push_.requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string body = seen[0]["body"];
    EXPECT_EQ(seen[0]["head"], "POST /pfx/v1/registrations/" + kRegistration +
                                   "/notifications HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(push_.port()) +
                                   "\r\nAuthorization: Bearer " + kSecret +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) +
                                   "\r\nUser-Agent: vesk/1.9.0\r\nConnection: close\r\n\r\n");
    const Json sent = Json::parse(body);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent.begin().key(), "kind");
    EXPECT_EQ(sent["kind"], "done");
    EXPECT_EQ(sent["collapse"], "pane-1");
    EXPECT_EQ(seen[0]["opened"], push_payload_json(kFirst));
    EXPECT_EQ(log(), (std::vector<std::string>{"push: sent done for %1 (agent) to device dev1"}));
}

TEST_F(PushDelivery, RejectedGoesOnFailedStops) {
    push_.answer_status(404);
    send({kFirst, kSecond});
    EXPECT_EQ(push_.requests().size(), 2u);
    EXPECT_EQ(log(), (std::vector<std::string>{"push: notification for device dev1 not sent: push service answered 404",
                                               "push: notification for device dev1 not sent: push service answered 404"}));
    push_.call({{"cmd", "clear"}});
    push_.call({{"cmd", "answer"}, {"raw", "SMTP ready\r\n"}});
    log_.clear();
    send({kFirst, kSecond});
    EXPECT_EQ(push_.requests().size(), 1u);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "push: notifications for device dev1 not sent: push service sent no HTTP status"}));
}

TEST_F(PushDelivery, GoneForgetsOnlyTheRegistrationItNamed) {
    const Json registration = {{"url", push_.url()}, {"id", kRegistration}, {"secret", kSecret},
                               {"key", base64url_encode(kKeyBytes)}, {"host", ""}};
    Json document = initial_state();
    Json renewed = registration;
    renewed["id"] = "reg_renewed_by_the_phone";
    document["devices"] = Json::array({{{"id", "dev1"}, {"hash", "h"}, {"push", renewed}},
                                       {{"id", "dev2"}, {"hash", "h"}, {"push", registration}}});
    ASSERT_TRUE(write_file_with_mode(shared_->store.path(), state_text(document), 0600).ok());
    push_.answer_status(410);
    send({kFirst, kSecond});  // dev1, whose stored registration is newer than the one that ended
    EXPECT_EQ(push_.requests().size(), 1u);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "push: registration for device dev1 ended (410); waiting for the phone to register again"}));
    ASSERT_TRUE(reload_state(shared_->store).ok());
    EXPECT_EQ(shared_->store.data()["devices"][0]["push"]["id"], "reg_renewed_by_the_phone");

    PushDevice second = device();
    second.device_id = "dev2";
    rt_->block_on(send_push_task(second, {kFirst}, sink()));
    ASSERT_TRUE(reload_state(shared_->store).ok());
    EXPECT_FALSE(shared_->store.data()["devices"][1].contains("push"));
}

TEST_F(PushDelivery, ServiceFailures) {
    EXPECT_EQ(outcome_text(request("http://127.0.0.1:1")), "failed: url must be https");
    EXPECT_EQ(outcome_text(request("https://127.0.0.1:1/x?y")), "failed: url must be a plain https address");
    const std::string refused = outcome_text(request("https://127.0.0.1:1"));
    EXPECT_TRUE(refused.starts_with("failed: cannot reach the push service (")) << refused;
    push_.answer_silence();
    EXPECT_EQ(outcome_text(request(push_.url())), "failed: push service timed out");
}

}  // namespace
}  // namespace vesk
