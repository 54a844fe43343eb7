// The push routes' handler on both roads, in a private home: which paths it serves, a device
// that is gone, the road a test looks on, and a state file that cannot be read.
#include "push/pushapi.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "state/platform_fs.h"
#include "state/state.h"
#include "support/runtime.h"

namespace vesk {
namespace {

class PushApi : public support::PrivateHomeRuntimeTest {
protected:
    PushApi() : PrivateHomeRuntimeTest("vesk-push-api") {}
    void SetUp() override {
        PrivateHomeRuntimeTest::SetUp();
        auto opened = open_state();
        ASSERT_TRUE(opened.ok());
        shared_ = std::make_shared<SharedStateStore>(opened.release_value());
        Json push = {{"url", "https://127.0.0.1:1"}, {"id", "reg_0123456789abcdef"}, {"secret", std::string(40, 's')},
                     {"key", base64url_encode(std::string(32, 'k'))}, {"host", ""}};
        Json document = initial_state();
        document["devices"] = Json::array({{{"id", "direct"}, {"hash", "h"}, {"push", push}},
                                           {{"id", "relay"}, {"root_secret", "c2VjcmV0"}, {"push", push}}});
        ASSERT_TRUE(write_file_with_mode(shared_->store.path(), state_text(document), 0600).ok());
    }
    PushRouteResult call(const std::string& path, const std::string& device, bool relay_mode = false,
                         Json args = Json::object()) {
        return rt_->block_on(push_test_and_registration(path, device, std::move(args), shared_, relay_mode));
    }
    std::shared_ptr<SharedStateStore> shared_;
};

TEST_F(PushApi, PathsDevicesAndRoads) {
    for (const char* path : {"/api/push/", "/api/push/other", "/api/push/register/", "/api/push/Test"}) {
        EXPECT_FALSE(call(path, "direct").handled) << path;
    }
    const PushRouteResult gone = call("/api/push/unregister", "revoked-meanwhile");
    EXPECT_TRUE(gone.handled);
    EXPECT_EQ(gone.status, 403);
    EXPECT_EQ(gone.error, "this device is no longer paired");

    // Each road finds only its own devices; the service here cannot be reached.
    const PushRouteResult other_road = call("/api/push/test", "direct", true);
    EXPECT_EQ(other_road.status, 404);
    EXPECT_EQ(other_road.error, "no push registration for this device");
    const PushRouteResult own_road = call("/api/push/test", "relay", true);
    EXPECT_EQ(own_road.status, 200);
    EXPECT_EQ(own_road.answer["result"]["status"], "failed");
    EXPECT_TRUE(own_road.answer["result"]["detail"].get<std::string>().starts_with("cannot reach the push service ("))
        << own_road.answer.dump();
}

TEST_F(PushApi, AnUnreadableStateFileFindsNoRegistration) {
    ASSERT_TRUE(write_file_with_mode(shared_->store.path(), "{broken", 0600).ok());
    const PushRouteResult test = call("/api/push/test", "direct");
    EXPECT_EQ(test.status, 404);
    EXPECT_EQ(test.error, "no push registration for this device");
    const PushRouteResult registering =
        call("/api/push/register", "direct", false,
             Json{{"url", "https://p.example"}, {"id", "reg_0123456789abcdef"}, {"secret", std::string(40, 's')},
                  {"key", base64url_encode(std::string(32, 'k'))}});
    EXPECT_EQ(registering.status, 500);
    EXPECT_FALSE(registering.error.empty());
}

}  // namespace
}  // namespace vesk
