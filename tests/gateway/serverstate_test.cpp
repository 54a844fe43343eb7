// The server record's derived fields and the connection cap: 128 units, never overshot by
// admissions racing on many threads, each unit given back exactly once however its holder
// ends (released, moved from, moved over, dropped), and the unit that has waited longest
// taken by a newcomer at the cap, or failing that the unit whose answer has stalled longest.
#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/serverstate.h"
#include "net/writeprogress.h"
#include "support/portable_fs.h"
#include "support/server_state.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

class ServerStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.made());
        support::use_private_home(home_.path());
    }
    support::TempDir home_{"vesk-serverstate"};
};

TEST_F(ServerStateTest, TlsNeedsBothPathsAndTheBaseUrlLosesTrailingSlashes) {
    auto opened = open_state();
    ASSERT_TRUE(opened.ok());
    auto store = std::make_shared<SharedStateStore>(opened.release_value());
    struct Case {
        std::optional<Path> cert, key;
        bool tls;
    };
    for (const Case& c : {Case{Path("c"), Path("k"), true}, Case{Path("c"), std::nullopt, false},
                          Case{Path("c"), Path(""), false}, Case{std::nullopt, std::nullopt, false}}) {
        ServerOptions options;
        options.public_url = "https://h:1//";
        options.cert = c.cert;
        options.key = c.key;
        ServerState state(options, store, TavroLocator());
        EXPECT_EQ(state.tls, c.tls);
        EXPECT_EQ(state.base_url, "https://h:1");
        EXPECT_EQ(state.public_url, "https://h:1//");
    }
}

TEST_F(ServerStateTest, TheCapHolds128AndUnitsComeBackOnce) {
    auto state = support::make_server_state(true);
    ASSERT_TRUE(state);
    std::vector<ConnectionSlot> held;
    for (std::size_t i = 0; i < kMaxHttpConnections; ++i) {
        auto slot = ConnectionSlot::acquire(state);
        ASSERT_TRUE(slot) << i;
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(ConnectionSlot::acquire(state));
    EXPECT_EQ(state->connection_count.load(), kMaxHttpConnections);

    held.back().release();
    held.back().release();  // a second release gives back nothing more
    EXPECT_EQ(state->connection_count.load(), kMaxHttpConnections - 1);
    ConnectionSlot moved = std::move(held.front());  // the moved-from one holds nothing
    held.erase(held.begin());
    EXPECT_EQ(state->connection_count.load(), kMaxHttpConnections - 1);
    moved = std::move(held.front());  // moving over a held unit gives that one back
    EXPECT_EQ(state->connection_count.load(), kMaxHttpConnections - 2);
    held.clear();
    EXPECT_EQ(state->connection_count.load(), 1u);
}

// At the cap a newcomer takes the unit that has waited longest for a request head; units
// inside a request, and units that cannot be taken, are passed over; a taken unit's holder
// learns it at its next request and gives nothing back.
TEST_F(ServerStateTest, AtTheCapTheLongestWaitingUnitGivesWay) {
    auto state = support::make_server_state(false);
    ASSERT_TRUE(state);
    std::vector<int> evicted;
    std::vector<ConnectionSlot> held;
    for (std::size_t i = 0; i < kMaxHttpConnections; ++i) {
        // The first two cannot be taken; the others tell which one was.
        ConnectionSlot::Evict evict;
        if (i >= 2) evict = [&evicted, i] { evicted.push_back(static_cast<int>(i)); };
        auto slot = ConnectionSlot::acquire(state, evict);
        ASSERT_TRUE(slot) << i;
        held.push_back(std::move(*slot));
    }
    ASSERT_TRUE(held[2].begin_request());  // inside a request: passed over
    held[3].begin_request();
    held[3].await_request();               // waiting again, from now: the youngest

    auto first = ConnectionSlot::acquire(state, [] {});
    ASSERT_TRUE(first);
    EXPECT_EQ(evicted, std::vector<int>{4});
    EXPECT_EQ(state->connection_count.load(), kMaxHttpConnections);
    EXPECT_FALSE(held[4].begin_request()) << "its unit is gone";
    held[4].release();  // gives nothing back
    EXPECT_EQ(state->connection_count.load(), kMaxHttpConnections);

    // Every unit that can be taken is inside a request: the newcomer is refused.
    for (std::size_t i = 5; i < kMaxHttpConnections; ++i) ASSERT_TRUE(held[i].begin_request());
    held[3].begin_request();
    first->begin_request();
    EXPECT_FALSE(ConnectionSlot::acquire(state, [] {}));
    EXPECT_EQ(evicted.size(), 1u);
    // One answer later it waits again, and is the one taken.
    held[9].await_request();
    EXPECT_TRUE(ConnectionSlot::acquire(state, [] {}));
    EXPECT_EQ(evicted, (std::vector<int>{4, 9}));
}

// With no unit waiting for a head, a newcomer takes the unit whose answer write has stalled
// longest, once that stall is kStalledWriterEvictAfter old. A write that moves, a younger
// stall, an ended write, a unit without a stream yet and a unit that cannot be taken all keep
// theirs; a unit waiting for a head still goes first.
TEST_F(ServerStateTest, WithNoneWaitingTheLongestStalledAnswerGivesWay) {
    auto state = support::make_server_state(false);
    ASSERT_TRUE(state);
    const auto now = std::chrono::steady_clock::now();
    using std::chrono::seconds;
    struct Case {
        const char* what;
        bool takeable;
        std::optional<seconds> stalled;  // none: its write ended
        bool has_stream;
    };
    const std::vector<Case> cases = {
        {"no stream yet", true, seconds(60), false},
        {"cannot be taken", false, seconds(60), true},
        {"stalled 6 s", true, seconds(6), true},
        {"stalled 9 s", true, seconds(9), true},
        {"stalled 4 s", true, seconds(4), true},
        {"write ended", true, std::nullopt, true},
    };
    std::vector<int> evicted;
    std::vector<ConnectionSlot> held;
    std::vector<std::shared_ptr<WriteProgress>> writes;
    for (std::size_t i = 0; i < kMaxHttpConnections; ++i) {
        const Case c = i < cases.size() ? cases[i] : Case{"moving", true, seconds(0), true};
        ConnectionSlot::Evict evict;
        if (c.takeable) evict = [&evicted, i] { evicted.push_back(static_cast<int>(i)); };
        auto slot = ConnectionSlot::acquire(state, evict);
        ASSERT_TRUE(slot) << i;
        auto progress = std::make_shared<WriteProgress>();
        progress->moved(now - (c.stalled ? *c.stalled : seconds(30)));
        if (!c.stalled) progress->ended();
        if (c.has_stream) slot->watch_writes(progress);
        ASSERT_TRUE(slot->begin_request()) << i;
        held.push_back(std::move(*slot));
        writes.push_back(progress);
    }
    std::vector<ConnectionSlot> newcomers;
    for (int i = 0; i < 3; ++i) {
        auto slot = ConnectionSlot::acquire(state, [] {});
        if (!slot) continue;
        slot->begin_request();  // waiting no more: not the next one's to take
        newcomers.push_back(std::move(*slot));
    }
    EXPECT_EQ(evicted, (std::vector<int>{3, 2})) << "the third newcomer finds no stall old enough";
    EXPECT_EQ(newcomers.size(), 2u);
    EXPECT_EQ(state->connection_count.load(), kMaxHttpConnections);
    EXPECT_FALSE(held[3].begin_request()) << "its unit is gone";

    // A unit that waits for its next head goes before any stalled one.
    writes[4]->moved(now - seconds(30));
    held[10].await_request();
    EXPECT_TRUE(ConnectionSlot::acquire(state, [] {}));
    EXPECT_EQ(evicted, (std::vector<int>{3, 2, 10}));
}

TEST_F(ServerStateTest, RacingAdmissionsNeverOvershootTheCap) {
    if (support::under_wine())
        GTEST_SKIP() << "measured under Wine 8: a std::barrier of mingw's libstdc++ 12 with 15 "
                        "or more threads never lets them through a second time (12 pass)";
    auto state = support::make_server_state(false);
    ASSERT_TRUE(state);
    std::atomic<std::uint64_t> peak{0};
    std::atomic<std::uint64_t> refused{0};
    constexpr int kThreads = 16;  // 16 threads holding 12 each press past the cap of 128
    // Every round, all threads hold their slots at the same moment before giving them back,
    // so the cap is pressed however the scheduler runs them.
    std::barrier round(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::vector<ConnectionSlot> mine;
                for (int j = 0; j < 12; ++j) {
                    auto slot = ConnectionSlot::acquire(state);
                    if (!slot) {
                        ++refused;
                        continue;
                    }
                    mine.push_back(std::move(*slot));
                    const auto now = state->connection_count.load();
                    auto seen = peak.load();
                    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                    }
                }
                round.arrive_and_wait();
                mine.clear();
                round.arrive_and_wait();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(peak.load(), kMaxHttpConnections);
    EXPECT_GT(refused.load(), 0u);
    EXPECT_EQ(state->connection_count.load(), 0u);
}

}  // namespace
}  // namespace vesk
