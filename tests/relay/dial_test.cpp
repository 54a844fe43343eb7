// The relay dial against the test relay: the exact upgrade request, the join, the masked
// Close at the end, the refusals and the time limits (on a virtual clock), TLS to localhost
// and ::1.
#include "relay/dial.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/clock.h"
#include "support/relay_bridge.h"
#include "support/silent_listener.h"

namespace vesk {
namespace {

using support::FakeRelay;
using support::LogLines;
using support::outcome_text;
using support::RunningDial;
using support::test_bridge;

class RelayDialTest : public support::TempDirRuntimeTest {
protected:
    RelayDialTest() : TempDirRuntimeTest("vesk-dial") {}
    void SetUp() override {
        TempDirRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        relay_ = std::make_unique<FakeRelay>(dir_, support::kTestToken);
        ASSERT_NE(relay_->port(), 0);
    }
    void TearDown() override {
        relay_.reset();
        TempDirRuntimeTest::TearDown();
    }
    // Waits until the relay holds a joined host for the pair.
    bool joined(const std::string& pair) {
        return support::eventually([&] { return !relay_->conns("host", pair).empty(); }, std::chrono::seconds(20));
    }
    std::unique_ptr<FakeRelay> relay_;
    LogLines log_;
};

TEST_F(RelayDialTest, ExactRequestJoinAndClose) {
    const std::string port = std::to_string(relay_->port());
    auto ctx = test_bridge("ws://user:pw@127.0.0.1:" + port + "/relay/path?room=7#frag", log_);
    RunningDial dial(ctx);
    ASSERT_TRUE(joined(ctx->pair_id));
    relay_->call({{"cmd", "inject"}, {"pair", ctx->pair_id}, {"text", R"({"t":"$error","m":"bye"})"}});
    const auto outcome = dial.wait();
    ASSERT_TRUE(outcome) << "the dial did not end";
    EXPECT_EQ(outcome->kind, SessionOutcome::Kind::Ended) << outcome_text(outcome);

    const auto host = relay_->conns("host", ctx->pair_id).at(0);
    const auto lines = support::split(host["head"].get<std::string>(), '\n');
    ASSERT_EQ(lines.size(), 8u) << host["head"];
    EXPECT_EQ(lines[0], "GET /relay/path?room=7 HTTP/1.1\r");
    EXPECT_EQ(lines[1], "Host: 127.0.0.1:" + port + "\r");
    EXPECT_EQ(lines[2], "Upgrade: websocket\r");
    EXPECT_EQ(lines[3], "Connection: Upgrade\r");
    EXPECT_EQ(lines[4].rfind("Sec-WebSocket-Key: ", 0), 0u);
    EXPECT_EQ(lines[4].size(), 19u + 24u + 1u);
    EXPECT_EQ(lines[5], "Sec-WebSocket-Version: 13\r");
    EXPECT_EQ(lines[6], std::string("Authorization: Bearer ") + support::kTestToken + "\r");
    EXPECT_EQ(lines[7], "\r");
    EXPECT_EQ(host["received"].at(0), R"({"t":"join","role":"host","pair":")" + ctx->pair_id + R"("})");
    ASSERT_TRUE(support::eventually([&] { return relay_->conns("host", ctx->pair_id).at(0)["ended"].get<bool>(); }));
    const auto ended = relay_->conns("host", ctx->pair_id).at(0);
    EXPECT_EQ(ended["close_code"], 1000);
    EXPECT_EQ(ended["close_masked"], true);
    EXPECT_TRUE(log_.has("relay: dialling for device dev1 (pair " + ctx->pair_id + ")"));
    EXPECT_TRUE(log_.has("relay error: bye"));
}

TEST_F(RelayDialTest, AnswersTheRelaysCloseWithItsOwn) {
    auto ctx = test_bridge(relay_->url(), log_);
    RunningDial dial(ctx);
    ASSERT_TRUE(joined(ctx->pair_id));
    relay_->call({{"cmd", "close"}, {"pair", ctx->pair_id}, {"code", 4000}});
    const auto outcome = dial.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, SessionOutcome::Kind::Ended) << outcome_text(outcome);
    EXPECT_TRUE(log_.has("relay " + ctx->pair_id + ": connection closed by the relay (code 4000)"));
}

struct RefusalCase {
    std::string mode;
    SessionOutcome::Kind kind;
    std::uint16_t status;
    std::string text;
};

TEST_F(RelayDialTest, RefusedAndBrokenAnswers) {
    using K = SessionOutcome::Kind;
    const std::vector<RefusalCase> cases = {
        {"401", K::CredentialRejected, 401, "relay refused the upgrade: HTTP/1.1 401 Unauthorized"},
        {"403", K::CredentialRejected, 403, "relay refused the upgrade: HTTP/1.1 403 Forbidden"},
        {"404", K::FailedBeforeAccept, 0, "relay refused the upgrade: HTTP/1.1 404 Not Found"},
        {"empty", K::FailedBeforeAccept, 0, "relay refused the upgrade: "},
        {"huge", K::FailedBeforeAccept, 0, "no handshake response"},
        {"bad_accept", K::FailedBeforeAccept, 0, "bad Sec-WebSocket-Accept"},
        {"no_accept", K::FailedBeforeAccept, 0, "handshake response had no Sec-WebSocket-Accept"},
    };
    for (const auto& c : cases) {
        relay_->call({{"cmd", "upgrade"}, {"mode", c.mode}});
        auto ctx = test_bridge(relay_->url(), log_);
        ctx->status_recorder->reported.store(true);  // a rejection or failure never clears the mark
        RunningDial dial(ctx);
        const auto outcome = dial.wait();
        ASSERT_TRUE(outcome) << c.mode;
        EXPECT_EQ(outcome->kind, c.kind) << c.mode << ": " << outcome_text(outcome);
        EXPECT_EQ(outcome->status, c.status) << c.mode;
        EXPECT_EQ(outcome->text, c.text) << c.mode;
        EXPECT_TRUE(ctx->status_recorder->reported.load()) << c.mode;
    }
    // A wrong credential is the relay's 401.
    auto wrong = test_bridge(relay_->url(), log_, "not-the-token");
    RunningDial dial(wrong);
    EXPECT_EQ(outcome_text(dial.wait()), "CredentialRejected 401: relay refused the upgrade: HTTP/1.1 401 Unauthorized");
}

TEST_F(RelayDialTest, AcceptedUpgradeClearsTheRejectionMark) {
    const auto status_file = dir_ / "relay-status.json";
    support::write_file(status_file, "{}\n");
    relay_->call({{"cmd", "upgrade"}, {"mode", "spaced_accept"}});
    auto ctx = test_bridge(relay_->url(), log_);
    ctx->status_recorder->path = status_file;
    ctx->status_recorder->reported.store(true);
    RunningDial dial(ctx);
    ASSERT_TRUE(joined(ctx->pair_id));  // the accept header in capitals with blanks passes
    EXPECT_FALSE(std::filesystem::exists(status_file));
    EXPECT_FALSE(ctx->status_recorder->reported.load());
    EXPECT_FALSE(ctx->status_recorder->stale.load());
    dial.abort();
}

TEST_F(RelayDialTest, FrameInTheSameWriteAsTheAnswer) {
    relay_->call({{"cmd", "upgrade"}, {"mode", "frame_after"}});
    auto ctx = test_bridge(relay_->url(), log_);
    RunningDial dial(ctx);
    EXPECT_EQ(outcome_text(dial.wait()), "Ended");
    EXPECT_TRUE(log_.has("relay error: sent with the answer"));
}

TEST_F(RelayDialTest, CredentialThatCannotGoIntoTheRequest) {
    auto ctx = test_bridge(relay_->url(), log_, "tok\xc4\x80");
    RunningDial dial(ctx);
    EXPECT_EQ(outcome_text(dial.wait()), "FailedBeforeAccept: 'latin-1' codec can't encode '\xc4\x80'");
    ctx = test_bridge(relay_->url(), log_, "tok\r\nX-Evil: 1");
    RunningDial second(ctx);
    EXPECT_EQ(outcome_text(second.wait()),
              "FailedBeforeAccept: the relay credential holds a character that cannot go into a header");
    EXPECT_TRUE(relay_->state()["heads"].empty());  // nothing was written
}

TEST_F(RelayDialTest, TlsToLocalhostAndIpv6) {
    auto named = test_bridge(relay_->url("wss", "localhost") + "/r", log_);
    RunningDial dial(named);
    ASSERT_TRUE(joined(named->pair_id)) << log_.lines().size();
    dial.abort();

    FakeRelay v6(dir_, support::kTestToken, "::1");
    auto ip = test_bridge(v6.url("wss") + "/r6", log_);
    RunningDial second(ip);
    ASSERT_TRUE(support::eventually([&] { return !v6.conns("host", ip->pair_id).empty(); }, std::chrono::seconds(20)));
    EXPECT_NE(v6.conns("host", ip->pair_id).at(0)["head"].get<std::string>().find(
                  "\r\nHost: [::1]:" + std::to_string(v6.port()) + "\r\n"),
              std::string::npos);
    second.abort();
}

TEST_F(RelayDialTest, TimeLimitsOnAVirtualClock) {
    VirtualClock clock;
    // The relay takes the request and never answers: 20 s after the write.
    relay_->call({{"cmd", "upgrade"}, {"mode", "silent"}});
    auto ctx = test_bridge(relay_->url(), log_);
    ctx->clock = RelayClock::starting_now(clock);
    RunningDial dial(ctx);
    ASSERT_TRUE(support::eventually([&] { return !relay_->state()["heads"].empty(); }));
    ASSERT_TRUE(support::eventually([&] { return clock.sleepers() > 0; }));
    clock.advance(std::chrono::seconds(19));
    EXPECT_FALSE(dial.wait(std::chrono::milliseconds(300)));
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(outcome_text(dial.wait()), "FailedBeforeAccept: no handshake response");

    // TCP stands but TLS never completes: 20 s after the URL was parsed.
    support::SilentListener silent;
    auto tls = test_bridge("wss://127.0.0.1:" + std::to_string(silent.port()), log_);
    tls->clock = RelayClock::starting_now(clock);
    RunningDial second(tls);
    ASSERT_TRUE(support::eventually([&] { return clock.sleepers() > 0; }));
    clock.advance(std::chrono::seconds(20));
    EXPECT_EQ(outcome_text(second.wait()), "FailedBeforeAccept: timed out connecting");
}

TEST_F(RelayDialTest, NothingIsDialledOverPlainWsToAnotherComputer) {
    auto ctx = test_bridge("ws://relay.example/r", log_);
    RunningDial dial(ctx);
    EXPECT_EQ(outcome_text(dial.wait()),
              "FailedBeforeAccept: ws:// is only allowed to a relay on this computer; use wss://");
}

}  // namespace
}  // namespace vesk
