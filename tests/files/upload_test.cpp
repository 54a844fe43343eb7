// Chunked uploads through the store itself: the relay's chunk limit, expiry on a virtual clock
// that a wall-clock step cannot move, chunks of one upload arriving together, owners apart.
// The route's whole table of refusals runs against a real gateway in tests/e2e/upload_test.cpp.
#include "files/upload.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "files/uploadlimit.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Steady time from a virtual clock; a system time that a test may step by any amount.
class SteppedClock final : public Clock {
public:
    SteadyTime now() const override { return steady_.now(); }
    SystemTime system_now() const override { return steady_.system_now() + wall_offset_; }
    awaitable<void> sleep_until(SteadyTime deadline) const override { return steady_.sleep_until(deadline); }

    void advance(std::chrono::nanoseconds step) { steady_.advance(step); }
    void step_wall_clock(std::chrono::nanoseconds step) { wall_offset_ += step; }

private:
    VirtualClock steady_;
    std::chrono::nanoseconds wall_offset_{0};
};

class Uploads : public support::TempDirRuntimeTest {
protected:
    Uploads() : TempDirRuntimeTest("vesk-upload") {}
    void SetUp() override {
        TempDirRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        cache_ = fs::canonical(dir_).string() + "/cache";
        cache_env_ = std::make_unique<support::ScopedEnv>("XDG_CACHE_HOME", cache_);
        store_ = std::make_shared<UploadStore>(kDirectChunkTextLimit, clock_);
    }

    UploadAnswer send(const std::shared_ptr<UploadStore>& store, const Json& body, const std::string& owner = "dev") {
        return rt_->block_on(upload_chunk(store, owner, body));
    }
    static Json chunk(const std::string& id, std::uint64_t offset, std::uint64_t size, bool more,
                      const std::string& bytes) {
        return {{"upload", id}, {"offset", offset}, {"size", size}, {"more", more}, {"data", base64_encode(bytes)}};
    }
    // The message of a refusal, or "ok" and the answer.
    static std::string outcome(const UploadAnswer& answer) {
        if (answer) return "ok " + answer->dump();
        return std::to_string(answer.error().status) + " " + answer.error().message;
    }
    std::set<std::string> temp_files() const {
        std::set<std::string> names;
        const fs::path dir = fs::path(cache_) / "tavro-mobile" / "uploads";
        if (!fs::exists(dir)) return names;
        for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
        return names;
    }

    SteppedClock clock_;
    std::string cache_;
    std::unique_ptr<support::ScopedEnv> cache_env_;
    std::shared_ptr<UploadStore> store_;
};

TEST_F(Uploads, TheRelaysChunkLimit) {
    auto relay = std::make_shared<UploadStore>(kRelayChunkTextLimit, clock_);
    const std::string fits(12'288, 'a');  // 16,384 characters of base64
    Json body = chunk("r", 0, 20'000, true, fits);
    ASSERT_EQ(body["data"].get<std::string>().size(), 16'384u);
    EXPECT_EQ(outcome(send(relay, body)), R"(ok {"ok":true,"pending":true,"received":12288})");
    body = chunk("r", 12'288, 20'000, true, "");
    body["data"] = std::string(16'385, 'A');
    EXPECT_EQ(outcome(send(relay, body)), "413 上传分片过大：超过 16384 字节");
    EXPECT_EQ(relay->in_progress(), 0u) << "the refusal discards the upload";
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Uploads, IdleUploadsExpireOnTheSteadyClockOnly) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(send(store_, chunk("u" + std::to_string(i), 0, 10, true, "12345")));
    EXPECT_EQ(outcome(send(store_, chunk("u4", 0, 10, true, "12345"))), "429 同时进行的上传太多，请稍后再试");
    EXPECT_EQ(temp_files().size(), 4u);

    // The wall clock jumping either way changes nothing.
    clock_.step_wall_clock(-2h);
    EXPECT_EQ(outcome(send(store_, chunk("u4", 0, 10, true, "12345"))), "429 同时进行的上传太多，请稍后再试");
    clock_.step_wall_clock(+48h);
    EXPECT_EQ(outcome(send(store_, chunk("u4", 0, 10, true, "12345"))), "429 同时进行的上传太多，请稍后再试");
    EXPECT_TRUE(send(store_, chunk("u0", 5, 10, true, "ab")));  // u0 stays live

    clock_.advance(60s);  // exactly 60 idle seconds: not yet more than 60
    EXPECT_EQ(outcome(send(store_, chunk("u4", 0, 10, true, "12345"))), "429 同时进行的上传太多，请稍后再试");
    clock_.advance(1s);
    EXPECT_EQ(outcome(send(store_, chunk("u4", 0, 10, true, "12345"))), R"(ok {"ok":true,"pending":true,"received":5})");
    // u0 wrote 61 s ago too, on the steady clock: gone with the others.
    EXPECT_EQ(outcome(send(store_, chunk("u0", 7, 10, true, "c"))), "400 上传已过期或不存在，请重新上传");
    EXPECT_EQ(store_->in_progress(), 1u);
    EXPECT_EQ(temp_files().size(), 1u);
}

TEST_F(Uploads, TwoChunksOfOneUploadAtOnce) {
    ASSERT_TRUE(send(store_, chunk("same", 0, 10, true, "12345")));
    // A chunk holds its record out of the list while it is written; a second request for the
    // id with offset 0 meanwhile starts a new record, which is put back first.
    std::unique_ptr<UploadSession> in_hand;
    ASSERT_EQ(store_->take("dev", "same", in_hand), UploadStore::Slot::Taken);
    EXPECT_EQ(outcome(send(store_, chunk("same", 0, 10, true, "abc"))), R"(ok {"ok":true,"pending":true,"received":3})");
    EXPECT_EQ(store_->put_back(in_hand, false), UploadStore::PutBack::Busy);
    in_hand.reset();
    EXPECT_EQ(store_->in_progress(), 1u);
    EXPECT_EQ(temp_files().size(), 1u);
}

TEST_F(Uploads, OwnersAndStoresAreApart) {
    ASSERT_TRUE(send(store_, chunk("id", 0, 6, true, "abc"), "phone-a"));
    EXPECT_EQ(outcome(send(store_, chunk("id", 3, 6, true, "def"), "phone-b")), "400 上传已过期或不存在，请重新上传");
    EXPECT_TRUE(send(store_, chunk("id", 0, 6, true, "xyz"), "phone-b"));
    auto other = std::make_shared<UploadStore>(kRelayChunkTextLimit, clock_);
    EXPECT_EQ(outcome(send(other, chunk("id", 3, 6, true, "def"), "phone-a")), "400 上传已过期或不存在，请重新上传");
    // Cancelling one owner's upload leaves the other's.
    EXPECT_EQ(outcome(send(store_, {{"upload", "id"}, {"cancel", true}}, "phone-a")), R"(ok {"ok":true,"cancelled":true})");
    EXPECT_EQ(store_->in_progress(), 1u);
    const UploadAnswer done = send(store_, chunk("id", 3, 6, false, "uvw"), "phone-b");
    ASSERT_TRUE(done) << outcome(done);
    EXPECT_EQ(support::read_file((*done)["path"].get<std::string>()), "xyzuvw");
    EXPECT_EQ(outcome(send(store_, Json::array())), "400 上传请求格式不对");
}

TEST_F(Uploads, SignedIntegersBuiltInCodeCount) {
    // The relay hands over arguments it built itself: a non-negative signed integer is as good
    // as a parsed one, a negative one is refused.
    Json body = chunk("s", 0, 3, false, "abc");
    body["offset"] = std::int64_t{0};
    body["size"] = std::int64_t{3};
    const UploadAnswer stored = send(store_, body);
    EXPECT_TRUE(stored) << outcome(stored);
    body["offset"] = std::int64_t{-1};
    EXPECT_EQ(outcome(send(store_, body)), "400 上传缺少 offset 或 size");
}

TEST(UploadLimitSetting, Values) {
    if (upload_max_mb_env()) GTEST_SKIP() << "VESK_UPLOAD_MAX_MB fixes the limit for this process";
    EXPECT_EQ(*set_upload_limit_mb(Json::parse("256")), 256u);
    EXPECT_EQ(*set_upload_limit_mb(Json::parse("1")), 1u);
    for (const char* bad : {"257", "0", "-5", "5.0", "\"5\"", "null", "true", "[5]"}) {
        const auto refused = set_upload_limit_mb(Json::parse(bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().status, 400);
        EXPECT_EQ(refused.error().message, "上限须是 1 到 256 之间的整数（MB）");
    }
}

TEST(UnixTime, IsTheWallClock) {
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double now = unix_time_now();
    EXPECT_GE(now + 1e-6, before);
    EXPECT_LT(now - before, 5.0);
}

}  // namespace
}  // namespace vesk
