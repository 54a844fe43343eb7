// The watch on the devices of open terminal sockets, against a real state file that another
// writer (as `vesk devices` would) changes underneath: a revocation seen at the next interval
// or at once when asked, an expiry, a file that cannot be read, a watch let go, and a runtime
// that stops with watches still in place.
#include "gateway/devicewatch.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/devices.h"
#include "state/state.h"
#include "state/tokens.h"
#include "support/proc.h"
#include "support/runtime.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::eventually;

class DeviceWatchTest : public support::PrivateHomeRuntimeTest {
protected:
    DeviceWatchTest() : PrivateHomeRuntimeTest("vesk-devicewatch") {}
    void SetUp() override {
        PrivateHomeRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        auto opened = open_state();
        ASSERT_TRUE(opened.ok());
        store_ = std::make_shared<SharedStateStore>(opened.release_value());
        watch_ = std::make_shared<DeviceWatch>(store_);
    }
    void TearDown() override {
        watch_.reset();
        PrivateHomeRuntimeTest::TearDown();
    }

    // A device paired the way `vesk pair` and the phone do it; its token.
    std::string pair(std::int64_t lifetime = kDeviceLifetime) {
        StateStore writer = *open_state();
        auto pairing = create_pairing(writer, 600, "");
        EXPECT_TRUE(pairing.ok());
        auto redeemed = redeem_pairing(writer, pairing->code, "phone");
        EXPECT_TRUE(redeemed.ok() && redeemed->has_value());
        id_ = (**redeemed).device["id"].get<std::string>();
        if (lifetime != kDeviceLifetime) set_expires(unix_now() + lifetime);
        return (**redeemed).token;
    }
    // Another writer, as another process would be.
    void revoke() {
        StateStore writer = *open_state();
        auto removed = remove_device(writer, id_);
        ASSERT_TRUE(removed.ok() && *removed);
    }
    void set_expires(std::int64_t when) {
        StateStore writer = *open_state();
        auto lock = lock_state(writer);
        ASSERT_TRUE(lock.ok());
        ASSERT_TRUE(reload_state(writer).ok());
        for (Json& device : state_list_mut(writer, "devices")) device["expires"] = when;
        ASSERT_TRUE(save_state(writer).ok());
    }

    std::shared_ptr<SharedStateStore> store_;
    std::shared_ptr<DeviceWatch> watch_;
    std::string id_;
};

// What a socket's watch reports: the moment it heard that its device is gone.
struct Heard {
    std::atomic<int> calls{0};
    std::atomic<std::int64_t> at_ms{0};
    DeviceGone callback() {
        return [this] {
            at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count();
            ++calls;
        };
    }
};

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

TEST_F(DeviceWatchTest, ARevocationByAnotherWriterIsHeardWithinTheInterval) {
    const std::string token = pair();
    const std::string other = pair();
    Heard heard;
    Heard other_heard;
    auto handle = watch_->watch(token, heard.callback());
    auto other_handle = watch_->watch(other, other_heard.callback());
    EXPECT_EQ(watch_->watched(), 2u);
    std::this_thread::sleep_for(kDeviceRecheckInterval * 2);
    EXPECT_EQ(heard.calls.load(), 0) << "a paired device is left alone";

    revoke();  // the second device
    const std::int64_t revoked_at = now_ms();
    ASSERT_TRUE(eventually([&] { return other_heard.calls.load() == 1; }, 10s));
    EXPECT_LE(other_heard.at_ms.load() - revoked_at,
              std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceRecheckInterval + 2s).count());
    EXPECT_EQ(heard.calls.load(), 0);
    EXPECT_EQ(watch_->watched(), 1u);
    std::this_thread::sleep_for(kDeviceRecheckInterval * 2);
    EXPECT_EQ(other_heard.calls.load(), 1) << "heard once only";
}

TEST_F(DeviceWatchTest, ARecheckAskedForReadsAtOnce) {
    const std::string token = pair();
    Heard heard;
    auto handle = watch_->watch(token, heard.callback());
    // Past the first reading, so that only the request can make the next one come early.
    std::this_thread::sleep_for(kDeviceRecheckInterval + 500ms);
    revoke();
    const std::int64_t asked_at = now_ms();
    watch_->recheck_now();
    ASSERT_TRUE(eventually([&] { return heard.calls.load() == 1; }, 10s));
    EXPECT_LT(heard.at_ms.load() - asked_at,
              std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceRecheckInterval).count());
}

TEST_F(DeviceWatchTest, AnExpiryThatPassesWhileWatched) {
    const std::string token = pair(3);
    Heard heard;
    auto handle = watch_->watch(token, heard.callback());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(heard.calls.load(), 0);
    EXPECT_TRUE(eventually([&] { return heard.calls.load() == 1; }, 10s));
}

TEST_F(DeviceWatchTest, AnUnreadableFileChangesNothingAndALetGoWatchHearsNothing) {
    const std::string token = pair();
    Heard heard;
    auto handle = watch_->watch(token, heard.callback());
    const fs::path state = store_->store.path();
    fs::permissions(state, fs::perms::others_read, fs::perm_options::add);
    std::this_thread::sleep_for(kDeviceRecheckInterval * 2);
    EXPECT_EQ(heard.calls.load(), 0) << "a file that cannot be read revokes nothing";
    fs::permissions(state, fs::perms::others_read, fs::perm_options::remove);

    handle = DeviceWatchHandle();
    EXPECT_EQ(watch_->watched(), 0u);
    revoke();
    watch_->recheck_now();
    std::this_thread::sleep_for(kDeviceRecheckInterval * 2);
    EXPECT_EQ(heard.calls.load(), 0);
}

TEST_F(DeviceWatchTest, TheRuntimeStopsWithWatchesInPlace) {
    const std::string token = pair();
    Heard heard;
    auto handle = watch_->watch(token, heard.callback());
    std::this_thread::sleep_for(kDeviceRecheckInterval + 500ms);
    rt_.reset();  // must not hang, with the watch's task asleep or reading
    handle = DeviceWatchHandle();
    watch_.reset();
    EXPECT_EQ(heard.calls.load(), 0);
}

}  // namespace
}  // namespace vesk
