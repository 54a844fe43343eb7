// The bridge supervisor: its back-off series, the rejected-credential streaks and the record
// of a rejection (relay-status.json and the announcement), on a virtual clock against the
// test relay.
#include "relay/bridge.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/clock.h"
#include "support/relay_bridge.h"

namespace vesk {
namespace {

using support::FakeRelay;
using support::LogLines;
using support::test_bridge;

TEST(BridgeBackoff, FastFailuresDoubleToThirtyAndALongSessionStartsAgain) {
    BridgeBackoff b;
    std::vector<double> waits;
    for (int i = 0; i < 8; ++i) {
        waits.push_back(b.after_attempt(false, false, false, 0.5));
        b.after_sleep();
    }
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
    EXPECT_EQ(b.after_attempt(true, false, false, 30.0), 1.0);  // a session of 30 s
    b.after_sleep();
    EXPECT_EQ(b.after_attempt(true, false, false, 29.9), 2.0);
}

TEST(BridgeBackoff, RejectionStreaks) {
    BridgeBackoff hosted;
    std::vector<double> waits;
    for (int i = 0; i < 9; ++i) {
        waits.push_back(hosted.after_attempt(false, true, true, 0.1));
        hosted.after_sleep();
    }
    EXPECT_EQ(waits, (std::vector<double>{30, 60, 120, 240, 480, 960, 1800, 1800, 1800}));

    BridgeBackoff own;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(own.after_attempt(false, true, false, 0.1), 30.0);
        own.after_sleep();
    }
    // Rejected, unreachable, rejected: the streak goes on.
    BridgeBackoff gap;
    EXPECT_EQ(gap.after_attempt(false, true, true, 0.1), 30.0);
    gap.after_sleep();
    EXPECT_EQ(gap.after_attempt(false, false, true, 0.1), 30.0);
    gap.after_sleep();
    EXPECT_EQ(gap.after_attempt(false, true, true, 0.1), 60.0);
    gap.after_sleep();
    // Accepted once: the next failure starts at 1 s again.
    EXPECT_EQ(gap.after_attempt(true, false, true, 0.1), 1.0);
    EXPECT_FALSE(gap.rejected_last_time);
}

TEST(BridgeBackoff, Jitter) {
    EXPECT_EQ(jittered_wait(4.0, 0.0), 4.0);
    EXPECT_EQ(jittered_wait(4.0, 0.5), 4.5);
    EXPECT_EQ(jittered_wait(-1.0, 0.5), 0.0);
    EXPECT_EQ(jittered_wait(NAN, 0.5), 0.0);
    EXPECT_EQ(jittered_wait(INFINITY, 0.5), 0.0);
    for (int i = 0; i < 1000; ++i) {
        const double u = jitter_draw();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

TEST(RelayStatusText, CompactWithRawUtf8) {
    EXPECT_EQ(relay_status_text(403, "wss://r\xc3\xa9lay/x?a=\"1\"", 1700000000),
              "{\"credential_rejected\":{\"status\":403,\"url\":\"wss://r\xc3\xa9lay/x?a=\\\"1\\\"\",\"at\":1700000000}}\n");
}

class BridgeSupervisorTest : public support::TempDirRuntimeTest {
protected:
    BridgeSupervisorTest() : TempDirRuntimeTest("vesk-bridge") {}
    void SetUp() override {
        TempDirRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        relay_ = std::make_unique<FakeRelay>(dir_, support::kTestToken);
    }
    void TearDown() override {
        supervisors_.clear();
        relay_.reset();
        TempDirRuntimeTest::TearDown();
    }
    std::shared_ptr<RelayBridgeContext> bridge(std::shared_ptr<RelayStatusRecorder> recorder, char secret_byte = 'x') {
        auto ctx = test_bridge(relay_->url(), log_);
        ctx->root_key = *channel_root_key(std::string(32, secret_byte));
        ctx->pair_id = pair_id(ctx->root_key);
        ctx->status_recorder = std::move(recorder);
        ctx->clock = RelayClock::starting_now(clock_);
        supervisors_.push_back(spawn(relay_bridge_supervisor(ctx)));
        return ctx;
    }
    // Once `attempt_over` holds and only the back-off sleeps of `bridges` bridges are
    // pending (for a while: a dial's own time limit is a sleeper too, until its answer is in),
    // moves the clock to the next deadline: the wait it was.
    template <class F>
    double next_wait(F attempt_over, std::size_t bridges = 1) {
        EXPECT_TRUE(support::eventually(attempt_over, std::chrono::seconds(20)));
        auto settled = [&] {
            for (int i = 0; i < 20; ++i) {
                if (clock_.sleepers() != bridges) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return true;
        };
        EXPECT_TRUE(support::eventually(settled, std::chrono::seconds(20)));
        const auto before = clock_.now();
        EXPECT_TRUE(clock_.advance_to_next_deadline());
        return std::chrono::duration<double>(clock_.now() - before).count();
    }
    std::size_t heads() { return relay_->state()["heads"].size(); }

    std::unique_ptr<FakeRelay> relay_;
    LogLines log_;
    VirtualClock clock_;
    std::vector<TaskGuard> supervisors_;
};

TEST_F(BridgeSupervisorTest, FailingBridgeWaitsOneTwoFourUpToThirty) {
    relay_->call({{"cmd", "upgrade"}, {"mode", "404"}, {"count", 8}});
    auto ctx = bridge(std::make_shared<RelayStatusRecorder>());
    const std::string failed = "relay " + ctx->pair_id + ": relay refused the upgrade: HTTP/1.1 404 Not Found";
    const std::vector<double> base{1, 2, 4, 8, 16, 30, 30};
    for (std::size_t i = 0; i < base.size(); ++i) {
        const double wait = next_wait([&] { return log_.count(failed) == i + 1; });
        EXPECT_GE(wait, base[i]) << i;
        EXPECT_LT(wait, base[i] * 1.25 + 1e-9) << i;
        EXPECT_LE(wait, 37.5);
    }
    EXPECT_EQ(log_.count(failed), base.size());
}

TEST_F(BridgeSupervisorTest, HostedRejectionsWaitLongerEachTime) {
    auto recorder = std::make_shared<RelayStatusRecorder>();
    recorder->hosted = true;
    relay_->call({{"cmd", "upgrade"}, {"mode", "403"}, {"count", 4}});
    auto ctx = bridge(recorder);
    const std::vector<double> base{30, 60, 120};
    for (std::size_t i = 0; i < base.size(); ++i) {
        const double wait = next_wait([&] { return heads() == i + 1; });
        EXPECT_GE(wait, base[i]) << i;
        EXPECT_LT(wait, base[i] * 1.25 + 1e-9) << i;
    }
    // One line for the streak.
    EXPECT_EQ(log_.count("relay " + ctx->pair_id + ": relay refused the upgrade: HTTP/1.1 403 Forbidden"), 1u);
}

TEST_F(BridgeSupervisorTest, RejectionRecordedAndAnnouncedOncePerPeriod) {
    auto recorder = std::make_shared<RelayStatusRecorder>();
    recorder->hosted = true;
    recorder->path = dir_ / "state" / "relay-status.json";
    recorder->stale.store(true);
    relay_->call({{"cmd", "upgrade"}, {"mode", "403"}, {"count", 2}});
    auto first = bridge(recorder, 'a');
    auto second = bridge(recorder, 'b');
    const std::string rejected = "relay refused the upgrade: HTTP/1.1 403 Forbidden";
    // Both attempts over (their lines come after the record) and both bridges asleep.
    ASSERT_TRUE(support::eventually([&] {
        return log_.count(": " + rejected) == 2 && log_.has("Retrying less and less often") && clock_.sleepers() == 2;
    }, std::chrono::seconds(20)));
    EXPECT_EQ(log_.count("relay " + first->pair_id + ": " + rejected), 1u);
    EXPECT_EQ(log_.count("relay " + second->pair_id + ": " + rejected), 1u);
    EXPECT_EQ(log_.count("rejected this host's relay credential (HTTP 403): the hosted relay no longer accepts this "
                         "host's registration: deleted, or blocked by the relay operator (`vesk relay status` says "
                         "which). If it was deleted, register again with `vesk relay configure --hosted`"),
              1u);
    EXPECT_TRUE(log_.has("Retrying less and less often until then, at most every 30 min."));
    const std::string text = support::read_file(*recorder->path);
    EXPECT_EQ(text, "{\"credential_rejected\":{\"status\":403,\"url\":\"" + relay_->url() + "\",\"at\":1704067200}}\n");
    EXPECT_EQ(std::filesystem::status(*recorder->path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The relay accepts both again: the file goes and the mark is down.
    clock_.advance(std::chrono::seconds(40));
    ASSERT_TRUE(support::eventually([&] { return relay_->conns("host").size() == 2; }, std::chrono::seconds(20)));
    EXPECT_TRUE(support::eventually([&] { return !std::filesystem::exists(*recorder->path); }));
    EXPECT_FALSE(recorder->reported.load());
}

TEST_F(BridgeSupervisorTest, SelfHostedAnnouncementHidesTheUrlsSecrets) {
    auto recorder = std::make_shared<RelayStatusRecorder>();
    relay_->call({{"cmd", "upgrade"}, {"mode", "401"}, {"count", 1}});
    auto ctx = test_bridge("ws://me:pw@127.0.0.1:" + std::to_string(relay_->port()) + "/r?key=secret", log_);
    ctx->status_recorder = recorder;
    ctx->clock = RelayClock::starting_now(clock_);
    supervisors_.push_back(spawn(relay_bridge_supervisor(ctx)));
    ASSERT_TRUE(log_.wait_for("rejected this host's relay credential"));
    EXPECT_TRUE(log_.has("relay: ws://127.0.0.1:" + std::to_string(relay_->port()) +
                         "/r?\xe2\x80\xa6 rejected this host's relay credential (HTTP 401). Set the right one with "
                         "`VESK_RELAY_TOKEN=<credential> vesk relay configure --url <relay url>`; this bridge switches "
                         "to it by itself. Retrying every 30 s until then."));
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
    }
}

TEST_F(BridgeSupervisorTest, StopEndsTheSupervisorAndItsSession) {
    auto ctx = bridge(std::make_shared<RelayStatusRecorder>());
    ASSERT_TRUE(support::eventually([&] { return !relay_->conns("host", ctx->pair_id).empty(); }, std::chrono::seconds(20)));
    ctx->stop.store(true);
    supervisors_.clear();  // aborts the supervisor, and with it its attempt
    EXPECT_TRUE(support::eventually([&] { return relay_->conns("host", ctx->pair_id).at(0)["ended"].get<bool>(); }));
}

TEST_F(BridgeSupervisorTest, APanicInTheSessionIsLoggedAndRedialled) {
    auto ctx = test_bridge(relay_->url(), log_);
    ctx->status_recorder = std::make_shared<RelayStatusRecorder>();
    PlaintextHandler throwing = [](RelayBridgeContext&, std::string) -> awaitable<std::optional<std::string>> {
        throw std::runtime_error("a fault in a handler");
        co_return std::nullopt;
    };
    supervisors_.push_back(spawn(relay_bridge_supervisor(ctx, throwing)));
    ASSERT_TRUE(support::eventually([&] { return !relay_->conns("host", ctx->pair_id).empty(); }, std::chrono::seconds(20)));
    support::FakePhone phone(dir_, support::FakePhone::from_state(support::phone_state(dir_, relay_->url()), support::kTestDevice));
    ASSERT_TRUE(phone.ok({{"do", "connect"}}));
    ASSERT_TRUE(phone.call({{"do", "handshake"}}).value("ok", false));
    ASSERT_TRUE(phone.ok({{"do", "send"}, {"kind", 1}, {"hex", ""}}));
    ASSERT_TRUE(log_.wait_for("relay " + ctx->pair_id + ": internal error (panic); reconnecting"));
    // The bridge dials again after its first wait (about a second).
    EXPECT_TRUE(support::eventually([&] { return relay_->conns("host", ctx->pair_id).size() == 2; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vesk
