// The relay session against the test relay and the test phone: the handshake, frames in
// order, replays, reordering, lost and withheld frames, the relay's notices and close codes,
// odd messages, and the keep-alive on a virtual clock.
#include "relay/session.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/clock.h"
#include "state/hostcontext.h"
#include "state/state.h"
#include "support/relay_bridge.h"

namespace vesk {
namespace {

using support::FakePhone;
using support::FakeRelay;
using support::LogLines;
using support::outcome_text;
using support::RunningDial;
using support::test_bridge;
using nlohmann::json;

// What the session handed on, in order.
class Delivered {
public:
    PlaintextHandler handler() {
        return [this](RelayBridgeContext&, std::string plaintext) -> awaitable<std::optional<std::string>> {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(support::hex(plaintext));
            co_return std::nullopt;
        };
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

class RelaySessionTest : public support::TempDirRuntimeTest {
protected:
    RelaySessionTest() : TempDirRuntimeTest("vesk-session") {}
    void SetUp() override {
        TempDirRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        relay_ = std::make_unique<FakeRelay>(dir_, support::kTestToken);
        ctx_ = test_bridge(relay_->url(), log_);
    }
    void TearDown() override {
        dial_.reset();
        phone_.reset();
        relay_.reset();
        ctx_.reset();
        TempDirRuntimeTest::TearDown();
    }
    // The bridge dials and joins; the phone connects.
    void start() {
        dial_ = std::make_unique<RunningDial>(ctx_, delivered_.handler());
        ASSERT_TRUE(support::eventually([&] { return !relay_->conns("host", ctx_->pair_id).empty(); },
                                        std::chrono::seconds(20)));
        phone_ = std::make_unique<FakePhone>(dir_, FakePhone::from_state(support::phone_state(dir_, relay_->url()), support::kTestDevice));
        ASSERT_EQ(phone_->pair(), ctx_->pair_id);
        ASSERT_TRUE(phone_->ok({{"do", "connect"}}));
    }
    void handshake() {
        const json answer = phone_->call({{"do", "handshake"}});
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
        ASSERT_TRUE(log_.wait_for("relay: phone confirmed, tunnel established"));
    }
    json send(int kind, const std::string& hex, const json& extra = json::object()) {
        json command = {{"do", "send"}, {"kind", kind}, {"hex", hex}};
        command.update(extra);
        return phone_->call(command);
    }
    bool delivered(const std::vector<std::string>& want) {
        return support::eventually([&] { return delivered_.texts() == want; });
    }

    std::unique_ptr<FakeRelay> relay_;
    LogLines log_;
    std::shared_ptr<RelayBridgeContext> ctx_;
    Delivered delivered_;
    std::unique_ptr<RunningDial> dial_;
    std::unique_ptr<FakePhone> phone_;
};

TEST_F(RelaySessionTest, HandshakeThenFramesInOrderAndReplaysDropped) {
    start();
    handshake();
    send(1, "61");
    send(2, "");
    ASSERT_TRUE(delivered({"0161", "02"}));
    send(1, "", {{"replay", 0}});
    ASSERT_TRUE(log_.wait_for("relay: dropped frame (replayed or out-of-order frame)"));
    send(3, "00016263");
    EXPECT_TRUE(delivered({"0161", "02", "0300016263"}));
    EXPECT_FALSE(dial_->finished());
}

TEST_F(RelaySessionTest, ReorderedAndDuplicatedByTheRelay) {
    start();
    handshake();
    relay_->call({{"cmd", "frames"}, {"dir", "to_host"}, {"action", "reorder"}, {"n", 1}});
    relay_->call({{"cmd", "frames"}, {"dir", "to_host"}, {"action", "dup"}, {"n", 1}});
    send(1, "01");
    send(1, "02");
    send(1, "03");
    EXPECT_TRUE(delivered({"0101", "0102", "0103"}));
    EXPECT_TRUE(log_.wait_for("relay: dropped frame (replayed or out-of-order frame)"));
}

TEST_F(RelaySessionTest, AFrameWithheldOverThreeSecondsEndsTheSession) {
    start();
    handshake();
    relay_->call({{"cmd", "frames"}, {"dir", "to_host"}, {"action", "delay"}, {"n", 1}, {"seconds", 6}});
    send(1, "01");
    send(1, "02");
    const auto outcome = dial_->wait(std::chrono::seconds(20));
    EXPECT_EQ(outcome_text(outcome), "FailedAfterAccept: relay lost a frame; the stream cannot be made whole");
    EXPECT_TRUE(delivered_.texts().empty());
}

TEST_F(RelaySessionTest, FrameTooFarAheadEndsTheSession) {
    start();
    handshake();
    send(1, "", {{"seq", 257}});  // 257 beyond the confirmation's 0
    EXPECT_EQ(outcome_text(dial_->wait()),
              "FailedAfterAccept: relay lost a frame (frame gap: the peer's stream was truncated)");
}

TEST_F(RelaySessionTest, BadHellosAndConfirmations) {
    start();
    ASSERT_TRUE(phone_->ok({{"do", "hello"}, {"length", 15}}));
    ASSERT_TRUE(log_.wait_for("relay: bad hello (bad hello length)"));
    // Four hellos: only the last three stay pending, so the first one's confirmation fails
    // and drops them all.
    std::vector<std::string> host_hellos;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(phone_->ok({{"do", "hello"}}));
    for (int i = 0; i < 4; ++i) {
        const json answer = phone_->call({{"do", "await"}, {"t", "hello"}});
        ASSERT_TRUE(answer.contains("hello")) << answer.dump();
        host_hellos.push_back(answer["hello"]);
        EXPECT_EQ(answer["text"].get<std::string>().size(), std::string(R"({"t":"hello","d":""})").size() + 24);
    }
    ASSERT_TRUE(phone_->ok({{"do", "confirm"}, {"host_hello", host_hellos[1]}, {"which", 1}, {"fault", "flip"}}));
    ASSERT_TRUE(log_.wait_for("relay: confirmation rejected (frame failed authentication)"));
    // Nothing is pending any more: a confirmation is ignored, even one without "d".
    ASSERT_TRUE(phone_->ok({{"do", "confirm"}, {"host_hello", host_hellos[3]}, {"which", 3}}));
    ASSERT_TRUE(phone_->ok({{"do", "raw"}, {"text", R"({"t":"confirm"})"}}));
    // A fresh handshake with the hellos in the wrong order is refused too.
    ASSERT_TRUE(phone_->ok({{"do", "handshake"}, {"fault", "wrong_order"}}));
    ASSERT_TRUE(support::eventually([&] { return log_.count("confirmation rejected") == 2; }));
    EXPECT_FALSE(log_.has("tunnel established"));
    EXPECT_FALSE(dial_->finished());
    handshake();
}

TEST_F(RelaySessionTest, FramesWithoutPayload) {
    start();
    handshake();
    ASSERT_TRUE(phone_->ok({{"do", "raw"}, {"text", R"({"t":"f"})"}}));
    ASSERT_TRUE(log_.wait_for("relay: dropped frame (message has no payload)"));
    ASSERT_TRUE(phone_->ok({{"do", "raw"}, {"text", R"({"t":"f","d":"QQ"})"}}));
    ASSERT_TRUE(log_.wait_for("relay: dropped frame (Incorrect padding or bad base64: Incorrect padding)"));
    // With only a pending channel the same ends the session.
    ASSERT_TRUE(phone_->ok({{"do", "raw"}, {"text", R"({"t":"$nothing"})"}}));
    relay_->call({{"cmd", "inject"}, {"pair", ctx_->pair_id}, {"text", R"({"t":"$peer"})"}});
    ASSERT_TRUE(log_.wait_for("relay: phone went offline"));
    ASSERT_TRUE(phone_->ok({{"do", "hello"}}));
    ASSERT_TRUE(phone_->call({{"do", "await"}, {"t", "hello"}}).contains("hello"));
    ASSERT_TRUE(phone_->ok({{"do", "raw"}, {"text", R"({"t":"f","d":7})"}}));
    EXPECT_EQ(outcome_text(dial_->wait()), "FailedAfterAccept: message has no payload");
}

TEST_F(RelaySessionTest, NoticesAndOddMessages) {
    struct Case {
        std::string inject;
        std::string outcome;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"not json", "", ""},
        {"[1]", "", ""},
        {R"({"t":0})", "", ""},
        {R"({"t":"$peer","online":true})", "", ""},
        {R"({"t":1})", "FailedAfterAccept: 'int' object has no attribute 'startswith'", ""},
        {R"({"t":"$error"})", "Ended", "relay error: None"},
        {R"({"t":"$error","m":"a\u001b[2Jb"})", "Ended", "relay error: a\xef\xbf\xbd[2Jb"},
    };
    for (const auto& c : cases) {
        ctx_ = test_bridge(relay_->url(), log_);
        RunningDial dial(ctx_);
        ASSERT_TRUE(support::eventually([&] { return !relay_->conns("host", ctx_->pair_id).empty() &&
                                                     !relay_->conns("host", ctx_->pair_id).back()["ended"].get<bool>(); }));
        relay_->call({{"cmd", "inject"}, {"pair", ctx_->pair_id}, {"text", c.inject}});
        if (c.outcome.empty()) {
            EXPECT_FALSE(dial.wait(std::chrono::milliseconds(500))) << c.inject;
            dial.abort();
            ASSERT_TRUE(support::eventually([&] { return relay_->conns("host", ctx_->pair_id).back()["ended"].get<bool>(); }));
            continue;
        }
        EXPECT_EQ(outcome_text(dial.wait()), c.outcome) << c.inject;
        if (!c.line.empty()) {
            EXPECT_TRUE(log_.has(c.line)) << c.inject;
        }
    }
}

TEST_F(RelaySessionTest, CloseCodesOfTheRelay) {
    for (const json& code : {json(1000), json(1011), json(nullptr)}) {
        ctx_ = test_bridge(relay_->url(), log_);
        RunningDial dial(ctx_);
        ASSERT_TRUE(support::eventually([&] { return !relay_->conns("host", ctx_->pair_id).empty() &&
                                                     !relay_->conns("host", ctx_->pair_id).back()["ended"].get<bool>(); }));
        relay_->call({{"cmd", "close"}, {"pair", ctx_->pair_id}, {"code", code}});
        EXPECT_EQ(outcome_text(dial.wait()), "Ended");
    }
    const std::string prefix = "relay " + ctx_->pair_id + ": connection closed by the relay (code ";
    EXPECT_TRUE(log_.has(prefix + "1000: normal closure)"));
    EXPECT_TRUE(log_.has(prefix + "1011: the relay hit an internal error)"));
    EXPECT_TRUE(log_.has(prefix + "none)"));
}

TEST_F(RelaySessionTest, AMessageOverTheLimitEndsReading) {
    start();
    relay_->call({{"cmd", "inject"}, {"pair", ctx_->pair_id}, {"text", std::string(kRelayMaxMessageBytes + 1, 'x')}});
    EXPECT_EQ(outcome_text(dial_->wait()), "FailedAfterAccept: message too large");
}

// While the loop is busy with one plaintext the reader holds what follows for it, beyond its
// queue's bound too: nothing is dropped, and it all comes in order once the loop goes on.
TEST_F(RelaySessionTest, ASlowLoopLosesNothing) {
    std::atomic<bool> release{false};
    Delivered after;
    const PlaintextHandler deliver = after.handler();  // outlives the coroutines it makes
    PlaintextHandler slow = [&](RelayBridgeContext& ctx, std::string plaintext) -> awaitable<std::optional<std::string>> {
        while (!release.load()) {
            auto pause = sleep_for(real_clock(), std::chrono::milliseconds(5));
            co_await std::move(pause);
        }
        auto op = deliver(ctx, std::move(plaintext));
        co_return co_await std::move(op);
    };
    dial_ = std::make_unique<RunningDial>(ctx_, slow);
    ASSERT_TRUE(support::eventually([&] { return !relay_->conns("host", ctx_->pair_id).empty(); },
                                    std::chrono::seconds(20)));
    phone_ = std::make_unique<FakePhone>(dir_, FakePhone::from_state(support::phone_state(dir_, relay_->url()), support::kTestDevice));
    ASSERT_TRUE(phone_->ok({{"do", "connect"}}));
    handshake();
    constexpr int kFrames = 3 * kIncomingMessagesBound;
    std::vector<std::string> want;
    for (int i = 0; i < kFrames; ++i) {
        const std::string hex = support::hex(std::string(1, static_cast<char>(i)));
        ASSERT_TRUE(send(1, hex).value("ok", false)) << i;
        want.push_back("01" + hex);
    }
    release.store(true);
    EXPECT_TRUE(support::eventually([&] { return after.texts() == want; }, std::chrono::seconds(20)))
        << after.texts().size();
    EXPECT_FALSE(dial_->finished());
}

TEST_F(RelaySessionTest, KeepAliveOnAVirtualClock) {
    VirtualClock clock;
    ctx_->clock = RelayClock::starting_now(clock);
    dial_ = std::make_unique<RunningDial>(ctx_);
    ASSERT_TRUE(support::eventually([&] { return !relay_->conns("host", ctx_->pair_id).empty(); }));
    relay_->call({{"cmd", "silent"}, {"pair", ctx_->pair_id}});
    auto tick = [&] {
        ASSERT_TRUE(support::eventually([&] { return clock.sleepers() > 0; }));
        clock.advance(std::chrono::seconds(1));
    };
    for (int i = 0; i < 59; ++i) tick();
    EXPECT_FALSE(relay_->host_sent(ctx_->pair_id, R"({"t":"ping"})"));
    tick();
    ASSERT_TRUE(support::eventually([&] { return relay_->host_sent(ctx_->pair_id, R"({"t":"ping"})"); }));
    for (int i = 0; i < 59; ++i) tick();
    EXPECT_FALSE(dial_->wait(std::chrono::milliseconds(200)));
    tick();
    EXPECT_EQ(outcome_text(dial_->wait()), "FailedAfterAccept: relay stopped answering keep-alives");
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Saving when the phone was last seen writes state.json; the bridges of one process take turns
// at it, and a slow disk makes each turn long. The phone's frames are dispatched meanwhile.
TEST_F(RelaySessionTest, APhoneIsServedWhileItsLastSeenWaitsToBeSaved) {
    auto opened = open_state(dir_ / "state.json");
    ASSERT_TRUE(opened.ok());
    ctx_->state_store = std::make_shared<SharedStateStore>(opened.release_value());
    std::unique_lock<std::mutex> busy(ctx_->state_store->mutex);  // another save, far from done
    start();
    handshake();
    send(1, "61");
    EXPECT_TRUE(delivered({"0161"}));
    busy.unlock();
    EXPECT_FALSE(dial_->finished());
}

}  // namespace
}  // namespace vesk
