// The phone's attached streams through the test relay: core terminals up to twelve, a reused
// id, the ends of a stream (a program that exits, a pane taken over, a program that cannot
// start), the frame sizes of streams and of the main terminal, and a stream whose queue fills
// while the sender is held: "overflow", or the end's reason with its output dropped.
#include "relay/terminals.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "fakes/fake_core.h"
#include "fakes/fake_tavro.h"
#include "support/relay_tunnel.h"

namespace vesk {
namespace {

using nlohmann::json;

class RelayStreamTest : public support::RelayTunnelTest {
protected:
    void SetUp() override {
        RelayTunnelTest::SetUp();
        if (HasFatalFailure()) return;
        ::setenv("VESK_CORE_PATH", testing::FakeCore::program().c_str(), 1);
        ctx_->tavro = TavroLocator::with_path(testing::FakeTavro::program());
    }
    void TearDown() override {
        ::unsetenv("VESK_CORE_PATH");
        RelayTunnelTest::TearDown();
    }
    // Every plaintext so far, gathered mark by mark.
    const std::vector<json>& all() {
        for (auto& item : since_mark()) all_.push_back(std::move(item));
        return all_;
    }
    std::vector<std::string> raw_since_mark() {
        std::vector<std::string> out;
        for (const auto& item : since_mark()) {
            all_.push_back(item);
            if (item.value("kind", 0) == 1) out.push_back(item["raw"]);
        }
        return out;
    }
    // The sizes of the data frames of one stream (0: the main terminal).
    std::vector<int> frame_sizes(int sid) {
        std::vector<int> out;
        for (const auto& item : all()) {
            const int kind = item.value("kind", 0);
            if ((kind == 2 || kind == 3) && item.value("sid", -1) == sid) out.push_back(item["len"]);
        }
        return out;
    }
    static std::string opened(int sid) { return R"({"t":"sopened","sid":)" + std::to_string(sid) + "}"; }
    static std::string ended(int sid, const std::string& reason) {
        return R"({"t":"sexit","sid":)" + std::to_string(sid) + R"(,"reason":")" + reason + "\"}";
    }
    void attach(int sid, const std::string& terminal, bool pane = false) {
        json message = {{"t", "sattach"}, {"sid", sid}, {"terminal", terminal}};
        if (pane) message["kind"] = "pane";
        control(message);
    }
    testing::FakeTavro tavro_;
    testing::FakeCore core_;
    std::vector<json> all_;
};

TEST_F(RelayStreamTest, CoreStreamsUpToTwelveAndAReusedId) {
    connect();
    attach(1, "t1");
    EXPECT_EQ(raw_since_mark(), std::vector<std::string>{opened(1)});
    EXPECT_TRUE(data_has("fake core attach t1", 1));
    EXPECT_TRUE(log_.wait_for("relay: attached stream 1 to t1"));
    send(3, std::string("\x00\x01", 2) + "typed");
    EXPECT_TRUE(data_has("typed", 1)) << data(1);
    EXPECT_EQ(core_.entries().at(0)["argv"], json({"attach", "t1", "--history", "500"}));

    for (int sid = 2; sid <= 12; ++sid) attach(sid, "m/t" + std::to_string(sid));
    std::vector<std::string> want;
    for (int sid = 2; sid <= 12; ++sid) want.push_back(opened(sid));
    EXPECT_EQ(raw_since_mark(), want);
    attach(13, "t13");
    EXPECT_EQ(raw_since_mark(), std::vector<std::string>{ended(13, "too many streams")});
    // An id in use replaces its stream without a word about the old one.
    attach(5, "t5b");
    EXPECT_EQ(raw_since_mark(), std::vector<std::string>{opened(5)});
    EXPECT_TRUE(data_has("fake core attach t5b", 5));
    control({{"t", "sdetach"}, {"sid", 5}});
    control({{"t", "sresize"}, {"sid", 1}, {"cols", 1000}});
    control({{"t", "sscroll"}, {"sid", 1}, {"lines", "x"}, {"repeat", 5}});
    EXPECT_TRUE(raw_since_mark().empty());
    attach(14, "t14");  // 11 streams are left: room for one more
    EXPECT_EQ(raw_since_mark(), std::vector<std::string>{opened(14)});
    EXPECT_FALSE(dial_->finished());
}

TEST_F(RelayStreamTest, HowStreamsEnd) {
    const auto bye = dir_ / "bye-core";
    support::write_file(bye, "#!/bin/sh\nprintf bye\n");
    ::chmod(bye.c_str(), 0755);
    const auto broken = dir_ / "broken-core";
    support::write_file(broken, "not a program\n");
    ::chmod(broken.c_str(), 0644);
    std::string long_reason;
    for (int i = 0; i < 130; ++i) long_reason += "\u00e9";  // é: one character, two bytes
    tavro_.script(json::object(),
                  {{"control",
                    {{"panes",
                      {{"p7", {{"steps", {{{"frame", "last words"}}, {{"closed", "taken over"}}}}}},
                       {"p8", {{"steps", {{{"frame", "x"}}, {{"closed", json::parse("\"" + long_reason + "\"")}}}}}}}}}}});
    connect();
    control({{"t", "open"}, {"session", "shell"}});
    raw_since_mark();

    ::setenv("VESK_CORE_PATH", bye.c_str(), 1);
    attach(1, "t1");
    ASSERT_TRUE(data_has("bye", 1));
    EXPECT_TRUE(support::eventually([&] {
        for (const auto& item : all()) {
            if (item.value("raw", "") == ended(1, "")) return true;
        }
        return false;
    }));
    attach(2, "p7", true);
    ASSERT_TRUE(data_has("last words", 2));
    EXPECT_TRUE(support::eventually([&] {
        for (const auto& item : all()) {
            if (item.value("raw", "") == ended(2, "taken over")) return true;
        }
        return false;
    }));

    // The reason is cut to 120 characters, not bytes.
    attach(4, "p8", true);
    std::string cut;
    for (int i = 0; i < 120; ++i) cut += "\\u00e9";
    EXPECT_TRUE(support::eventually([&] {
        for (const auto& item : all()) {
            if (item.value("raw", "") == ended(4, cut)) return true;
        }
        return false;
    }));

    // A program that cannot start ends its stream alone; the main terminal goes on.
    ::setenv("VESK_CORE_PATH", broken.c_str(), 1);
    attach(3, "t3");
    const auto answers = raw_since_mark();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with(R"({"t":"sexit","sid":3,"reason":")")) << answers[0];
    EXPECT_NE(answers[0], ended(3, ""));
    EXPECT_TRUE(log_.wait_for("relay: could not attach stream 3 to t3 ("));
    EXPECT_TRUE(find_relay_stream(*ctx_, 3) == nullptr);
    send(2, "echo st''ill\r");
    EXPECT_TRUE(data_has("still\r\n"));
    EXPECT_FALSE(dial_->finished());
}

TEST_F(RelayStreamTest, FrameSizes) {
    auto frame = [](std::size_t n) { return json{{"frame_hex", std::string(2 * n, '6')}}; };
    tavro_.script(json::object(),
                  {{"control",
                    {{"panes",
                      {{"s1", {{"steps", {frame(22525)}}}},
                       {"s2", {{"steps", {frame(22526)}}}},
                       {"m1", {{"steps", {frame(22528), {{"sleep", 0.5}}, frame(22529)}}}}}}}}});
    connect();
    attach(1, "s1", true);
    attach(2, "s2", true);
    ASSERT_TRUE(support::eventually([&] { return data(1).size() == 22525 && data(2).size() == 22526; }));
    EXPECT_EQ(frame_sizes(1), std::vector<int>({22525}));
    EXPECT_EQ(frame_sizes(2), std::vector<int>({22525, 1}));
    control({{"t", "open"}, {"session", "pane:m1"}});
    ASSERT_TRUE(support::eventually([&] { return data(0).size() == 22528 + 22529; }));
    EXPECT_EQ(frame_sizes(0), std::vector<int>({22528, 22528, 1}));
    control({{"t", "close"}});  // the pane is released before the test's runtime goes
    since_mark();
}

// Holds the session's send gate, so no frame leaves, until released.
class GateHold {
public:
    explicit GateHold(std::shared_ptr<RelayBridgeContext> ctx) : state_(std::make_shared<State>()) {
        task_ = spawn([](std::shared_ptr<RelayBridgeContext> c, std::shared_ptr<State> s) -> awaitable<void> {
            auto lock = c->state.send_gate.lock();
            AsyncLock::Guard held = co_await std::move(lock);
            s->held = true;
            while (!s->release) {
                auto pause = sleep_for(real_clock(), std::chrono::milliseconds(5));
                co_await std::move(pause);
            }
        }(std::move(ctx), state_));
        EXPECT_TRUE(support::eventually([&] { return state_->held.load(); }));
    }
    ~GateHold() { state_->release = true; }
    void release() { state_->release = true; }

private:
    struct State {
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
    };
    std::shared_ptr<State> state_;
    TaskGuard task_;
};

TEST_F(RelayStreamTest, AFullQueueEndsTheStream) {
    // Frames of 4 bytes; a pane taken over adds one item of its own, the closing line.
    auto flood = [](int count) { return json{{"flood", {{"frame_bytes", 4}, {"count", count}}}}; };
    const json taken = {{"closed", "taken over"}};
    tavro_.script(json::object(), {{"control",
                                    {{"panes",
                                      {{"over", {{"steps", {flood(2100)}}}},
                                       {"full", {{"steps", {flood(2047), taken}}}},
                                       {"room", {{"steps", {flood(2046), taken}}}}}}}}});
    connect();
    struct Case {
        std::string pane;
        std::string reason;
        std::size_t delivered;
    };
    const std::vector<Case> cases = {{"over", "overflow", 0}, {"full", "taken over", 0}, {"room", "taken over", 2046 * 4}};
    int sid = 0;
    for (const auto& c : cases) {
        ++sid;
        {
            // The stream fills while its "sopened" waits for the gate: no pump takes anything.
            GateHold hold(ctx_);
            attach(sid, c.pane, true);
            ASSERT_TRUE(support::eventually([&] {
                for (const auto& call : tavro_.calls()) {
                    if (call.size() > 3 && call[3] == c.pane) return true;
                }
                return false;
            }));
            if (c.delivered == 0) {
                ASSERT_TRUE(support::eventually([&] { return find_relay_stream(*ctx_, sid) == nullptr; })) << c.pane;
            } else {
                ASSERT_TRUE(support::eventually([&] {
                    auto stream = find_relay_stream(*ctx_, sid);
                    return stream && stream->output.size() == 2048;
                }));
            }
        }
        // The stream's messages, once its end has come (a task of its own sends it).
        std::vector<std::string> answers;
        const std::string prefix = R"("sid":)" + std::to_string(sid) + ",";
        const std::string prefix_end = R"("sid":)" + std::to_string(sid) + "}";
        ASSERT_TRUE(support::eventually([&] {
            answers.clear();
            for (const auto& item : all()) {
                const std::string raw = item.value("raw", "");
                if (raw.find(prefix) != std::string::npos || raw.find(prefix_end) != std::string::npos) answers.push_back(raw);
            }
            return answers.size() >= 2;
        })) << c.pane << " " << answers.size();
        // The end, sent by a task of its own, still follows the "sopened".
        EXPECT_EQ(answers, std::vector<std::string>({opened(sid), ended(sid, c.reason)})) << c.pane;
        if (c.delivered == 0) {
            EXPECT_EQ(data(sid).size(), 0u) << c.pane;
        } else {
            EXPECT_GT(data(sid).size(), c.delivered) << c.pane;  // and the closing line
            EXPECT_EQ(data(sid).substr(0, 8), "\x1b[0m\x1b[0m") << c.pane;
        }
    }
}

}  // namespace
}  // namespace vesk
