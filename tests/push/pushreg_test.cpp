// Push registrations: their validation, the per-road device view, and setting, removing and
// forgetting a device's registration in a real state.json.
#include "push/pushreg.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "state/platform_fs.h"
#include "state/state.h"
#include "support/runtime.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const std::string kKey = base64url_encode(std::string(32, '\x07'));  // 43 characters
const std::string kId = "reg_0123456789abcdef";
const std::string kSecret(40, 's');

Json registration_args(std::string url = "https://push.example/v1base", std::string key = kKey) {
    return Json{{"url", url}, {"id", kId}, {"secret", kSecret}, {"key", key}, {"host", "my desk"}};
}

std::string parsed(const Json& args) {
    auto r = parse_push_registration(args);
    return r ? r->dump() : "error: " + r.error().text();
}

TEST(ParsePushRegistration, Table) {
    const std::string ok_tail = R"(","id":")" + kId + R"(","secret":")" + kSecret + R"(","key":")" + kKey + "\"";
    struct Case {
        Json args;
        std::string want;
    };
    const Case cases[] = {
        {registration_args(), R"({"url":"https://push.example/v1base)" + ok_tail + R"(,"host":"my desk"})"},
        {registration_args("  https://push.example/a//  "), R"({"url":"https://push.example/a)" + ok_tail + R"(,"host":"my desk"})"},
        {registration_args("http://push.example"), "error: url must be https"},
        {registration_args("HTTPS://push.example"), "error: url must be https"},
        {registration_args("https://push.example:0"), "error: bad port in url"},
        {registration_args("https://push_x.example"), "error: url needs a host name"},
        {registration_args("https://push.example", kKey.substr(0, 42)), "error: key must be 32 bytes, base64url without padding"},
        {registration_args("https://push.example", kKey + "="), "error: key must be 32 bytes, base64url without padding"},
        {registration_args("https://push.example", kKey + "A"), "error: key must be 32 bytes, base64url without padding"},
        {registration_args("https://push.example", "+" + kKey.substr(1)), "error: key must be 32 bytes, base64url without padding"},
        {Json{{"url", "https://p.example"}, {"id", "short"}}, "error: id is not a push registration id"},
        {Json{{"url", "https://p.example"}, {"id", kId}, {"secret", "x"}}, "error: secret is not a push registration secret"},
        {Json{{"url", "https://p.example"}, {"id", " " + kId}}, "error: id is not a push registration id"},
        {Json::array(), "error: url must be https"},
    };
    for (const Case& c : cases) EXPECT_EQ(parsed(c.args), c.want) << c.args.dump();

    Json long_host = registration_args();
    long_host["host"] = " \n" + std::string(70, 'h') + "\x7f ";
    auto cut = parse_push_registration(long_host);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ((*cut)["host"], std::string(64, 'h') + "\xe2\x80\xa6");
    Json broken_line = registration_args();
    broken_line["host"] = "a\nb";
    EXPECT_EQ((*parse_push_registration(broken_line))["host"], "ab");
}

TEST(CutText, CountsCharacters) {
    EXPECT_EQ(cut_text("abc", 3), "abc");
    EXPECT_EQ(cut_text("abcd", 3), "abc\xe2\x80\xa6");
    EXPECT_EQ(cut_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9\xe2\x80\xa6");
    EXPECT_EQ(cut_text(cut_text("abcd", 3), 3), cut_text("abcd", 3));
    EXPECT_EQ(cut_text("abc", 0), "\xe2\x80\xa6");
}

class PushDevices : public support::PrivateHomeRuntimeTest {
protected:
    PushDevices() : PrivateHomeRuntimeTest("vesk-push-devices") {}
    void SetUp() override {
        PrivateHomeRuntimeTest::SetUp();
        auto opened = open_state();
        ASSERT_TRUE(opened.ok());
        shared_ = std::make_shared<SharedStateStore>(opened.release_value());
    }
    void write_devices(const Json& devices) {
        Json document = initial_state();
        document["devices"] = devices;
        ASSERT_TRUE(write_file_with_mode(shared_->store.path(), state_text(document), 0600).ok());
    }
    Json devices_now() {
        EXPECT_TRUE(reload_state(shared_->store).ok());
        return shared_->store.data()["devices"];
    }
    std::vector<std::string> listed(bool relay_mode) {
        auto context = new_host_context(shared_, relay_mode, silent_host_log());
        std::vector<std::string> ids;
        for (const PushDevice& d : load_push_devices(*context)) ids.push_back(d.device_id);
        return ids;
    }
    ino_t inode() {
        struct stat st {};
        ::stat(shared_->store.path().c_str(), &st);
        return st.st_ino;
    }
    std::shared_ptr<SharedStateStore> shared_;
};

TEST_F(PushDevices, EachRoadListsItsOwnDevices) {
    const Json push = *parse_push_registration(registration_args());
    Json stale = push;
    stale["id"] = "bad";
    write_devices(Json::array({
        {{"id", "relay1"}, {"root_secret", "c2VjcmV0"}, {"push", push}},
        {{"id", "direct1"}, {"hash", "abc"}, {"expires", 9e18}, {"push", push}, {"notify", {{"done", {{" Claude ", false}}}}}},
        {{"id", "both"}, {"hash", "abc"}, {"root_secret", "c2VjcmV0"}, {"push", push}},
        {{"id", "expired"}, {"hash", "abc"}, {"expires", 1}, {"push", push}},
        {{"id", "odd-expiry"}, {"hash", "abc"}, {"expires", "9999999999"}, {"push", push}},
        {{"id", "string-push"}, {"hash", "abc"}, {"push", "x"}},
        {{"id", "no-push"}, {"hash", "abc"}},
        {{"id", "invalid-now"}, {"hash", "abc"}, {"push", stale}},
        {{"id", 7}, {"hash", "abc"}, {"push", push}},
        {{"id", "empty-hash"}, {"hash", ""}, {"root_secret", ""}, {"push", push}},
        "not an object",
    }));
    EXPECT_EQ(listed(true), (std::vector<std::string>{"relay1", "both"}));
    EXPECT_EQ(listed(false), (std::vector<std::string>{"direct1"}));

    auto context = new_host_context(shared_, false, silent_host_log());
    const std::vector<PushDevice> devices = load_push_devices(*context);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].key, std::string(32, '\x07'));
    EXPECT_EQ(devices[0].registration_id, kId);
    EXPECT_EQ(devices[0].url, "https://push.example/v1base");
    EXPECT_EQ(devices[0].notify->dump(), R"({"blocked":{},"done":{"claude":false}})");
}

TEST_F(PushDevices, AnUnreadableStateIsLoggedAndListsNothing) {
    ASSERT_TRUE(write_file_with_mode(shared_->store.path(), "{not json", 0600).ok());
    std::vector<std::string> lines;
    auto context = new_host_context(shared_, false, [&lines](std::string_view line) { lines.emplace_back(line); });
    EXPECT_TRUE(load_push_devices(*context).empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("push: cannot read the device list (")) << lines[0];
}

TEST_F(PushDevices, SetRemoveAndForgetKeepTheKeyOrder) {
    write_devices(Json::array({{{"id", "d1"}, {"name", "n"}, {"hash", "h"}, {"expires", 9e18}, {"last_seen", 1}}}));
    StateStore& store = shared_->store;
    const Json first = *parse_push_registration(registration_args());
    ASSERT_EQ(*set_push_registration(store, "d1", first), true);
    Json device = devices_now()[0];
    EXPECT_EQ(std::prev(device.end()).key(), "push");  // a new entry comes last

    Json second = first;
    second["host"] = "other";
    Json with_notify = devices_now();
    with_notify[0]["notify"] = {{"blocked", Json::object()}, {"done", Json::object()}};
    write_devices(with_notify);
    ASSERT_EQ(*set_push_registration(store, "d1", second), true);
    device = devices_now()[0];
    std::vector<std::string> keys;
    for (auto it = device.begin(); it != device.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "hash", "expires", "last_seen", "push", "notify"}));
    EXPECT_EQ(device["push"]["host"], "other");

    // Removal: the last key takes the place of "push".
    ASSERT_EQ(*set_push_registration(store, "d1", std::nullopt), true);
    device = devices_now()[0];
    keys.clear();
    for (auto it = device.begin(); it != device.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "hash", "expires", "last_seen", "notify"}));

    const ino_t before = inode();
    EXPECT_EQ(*set_push_registration(store, "d1", std::nullopt), true);  // nothing to remove: nothing written
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(*set_push_registration(store, "nobody", first), false);
    EXPECT_EQ(inode(), before);

    // Forgetting removes only the registration it names.
    ASSERT_EQ(*set_push_registration(store, "d1", second), true);
    EXPECT_EQ(*forget_push_registration(store, "d1", "another_registration"), false);
    EXPECT_TRUE(devices_now()[0].contains("push"));
    EXPECT_EQ(*forget_push_registration(store, "d1", kId), true);
    EXPECT_FALSE(devices_now()[0].contains("push"));
}

}  // namespace
}  // namespace vesk
