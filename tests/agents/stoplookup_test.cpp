// Finding a pane's latest stop in the snapshot folder, reading it, and the in-flight markers.
#include "agents/stoplookup.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/strings.h"
#include "support/file_times.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using support::set_modified_ms;
using support::write_file;

std::string record_text(const std::string& stop_id, const std::string& terminal, int seq,
                        const std::string& session = "s1") {
    return R"({"agent":"claude","pane_id":"p1","terminal_id":")" + terminal +
           R"(","state_change_seq":)" + std::to_string(seq) +
           R"(,"revision":null,"received_at":100,"stop_id":")" + stop_id +
           R"(","hook":{"session_id":")" + session + R"(","background_tasks":[]}})";
}


class StopLookupTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.made()); }
    StopPane pane(std::string session = "", std::string terminal = "", std::optional<std::int64_t> seq = {}) {
        return StopPane{"p1", "Claude", std::move(session), std::move(terminal), seq, std::nullopt};
    }
    std::string found(const StopPane& p) {
        auto record = read_stop_snapshots(temp_.path(), p);
        return record ? record->stop_id : "";
    }
    support::TempDir temp_{"vesk-stoplookup"};
};

TEST_F(StopLookupTest, CandidateOrder) {
    EXPECT_EQ(found(StopPane{}), "");
    write_file(temp_.path() / "p-p1.json", record_text("pane", "t1", 5));
    write_file(temp_.path() / session_snapshot_name("s1"), record_text("session", "t1", 5));
    EXPECT_EQ(found(pane("s1")), "session");
    EXPECT_EQ(found(pane()), "pane");
    // Generation 0 of another terminal: generation 1 of the same name.
    write_file(temp_.path() / session_snapshot_name("s1"), record_text("other-terminal", "t2", 5));
    write_file(temp_.path() / (session_snapshot_name("s1") + ".prev"), record_text("older", "t1", 5));
    EXPECT_EQ(found(pane("s1", "t1")), "older");
    // Ahead of the pane: not taken.
    fs::remove(temp_.path() / (session_snapshot_name("s1") + ".prev"));
    write_file(temp_.path() / "p-p1.json", record_text("eight", "t1", 8));
    EXPECT_EQ(found(pane("", "t1", 7)), "");
    EXPECT_EQ(found(pane("", "t1", 8)), "eight");
    EXPECT_EQ(found(pane("", "t1", 9)), "eight");
    // The bare pane key name is the last candidate.
    fs::remove(temp_.path() / "p-p1.json");
    write_file(temp_.path() / "p1.json", record_text("bare", "t1", 1));
    EXPECT_EQ(found(pane("", "t1")), "bare");
}

TEST_F(StopLookupTest, SizeLimitAndOddFiles) {
    std::string big = record_text("big", "t1", 1);
    big.resize(kStopSnapshotMaxBytes, ' ');
    write_file(temp_.path() / "p-p1.json", big);
    EXPECT_EQ(found(pane()), "big");
    big.push_back(' ');
    write_file(temp_.path() / "p-p1.json", big);
    EXPECT_EQ(found(pane()), "");
    fs::remove(temp_.path() / "p-p1.json");
    ASSERT_EQ(::mkfifo((temp_.path() / "p-p1.json").c_str(), 0600), 0);  // never opened for long
    write_file(temp_.path() / "p-p1.json.prev", record_text("prev", "t1", 1));
    EXPECT_EQ(found(pane()), "prev");
}

TEST(StopRecordReadTest, Fields) {
    struct Case {
        const char* text;
        bool found;
        std::optional<std::string> error;
        std::string session;
        Micros received_at;
        std::optional<std::size_t> tasks;
    };
    const Case cases[] = {
        {R"({"hook": "x", "stop_id": "a"})", false, {}, "", 0, {}},
        {R"([1])", false, {}, "", 0, {}},
        {R"({"session_id": "top", "background_tasks": [1, 2], "hook_event_name": "StopFailure", "error": ""})",
         true, "unknown", "top", 0, 2},
        {R"({"hook": {"hook_event_name": "stopfailure", "error": "x"}, "received_at": -1})", true, {}, "", 0, {}},
        {R"({"hook": {"hook_event_name": "StopFailure", "error": "rate_limit", "background_tasks": null}, "received_at": 1.5})",
         true, "rate_limit", "", 0, {}},
        {R"({"hook": {"session_id": 4}, "received_at": 77})", true, {}, "", 77, {}},
    };
    for (const auto& c : cases) {
        auto record = stop_record_from_json(Json::parse(c.text));
        ASSERT_EQ(record.has_value(), c.found) << c.text;
        if (!record) continue;
        EXPECT_EQ(record->error, c.error) << c.text;
        EXPECT_EQ(record->session_id, c.session) << c.text;
        EXPECT_TRUE(record->received_at == c.received_at) << c.text;
        EXPECT_EQ(record->background_tasks ? std::optional<std::size_t>(record->background_tasks->size())
                                           : std::nullopt,
                  c.tasks)
            << c.text;
    }
}

TEST(StopRecordReadTest, InFlightCountAndSettlement) {
    struct Case {
        const char* text;
        std::uint64_t count;
        bool busy;
        bool settled;
    };
    const char* tasks = R"("background_tasks": [{"type": "teammate"}, {"type": "teammate"}, {"type": "bash"}])";
    const std::string with_one = std::string("{") + tasks + R"(, "teammates_working": 1})";
    const std::string without = std::string("{") + tasks + "}";
    const std::string with_five = std::string("{") + tasks + R"(, "teammates_working": 5})";
    const std::string failed = std::string("{") + tasks + R"(, "hook_event_name": "StopFailure"})";
    const Case cases[] = {
        {with_one.c_str(), 2, true, false},
        {without.c_str(), 3, true, false},
        {with_five.c_str(), 3, true, false},
        {failed.c_str(), 3, false, true},
        {R"({"background_tasks": []})", 0, false, true},
        {R"({"background_tasks": [{"type": "teammate"}], "teammates_working": 0})", 0, false, true},
        {R"({})", 0, false, false},
    };
    for (const auto& c : cases) {
        auto record = stop_record_from_json(Json::parse(c.text));
        ASSERT_TRUE(record) << c.text;
        EXPECT_EQ(stop_in_flight_count(*record), c.count) << c.text;
        EXPECT_EQ(stop_has_background_work(*record), c.busy) << c.text;
        EXPECT_EQ(stop_background_settled(*record), c.settled) << c.text;
    }
}

TEST_F(StopLookupTest, NewnessFilters) {
    // received_at 100, seq 5.
    write_file(temp_.path() / "p-p1.json", record_text("r", "t1", 5));
    struct Case {
        SnapshotBaseline baseline;
        SnapshotMarker marker;
        bool taken;
    };
    const Case cases[] = {
        {{{}, {}, 100}, {}, true},
        {{{}, {}, 101}, {}, false},
        {{5, {}, 0}, {}, true},
        {{6, {}, 0}, {}, false},
        {{{}, 1, 0}, {}, false},  // the baseline asks for a revision the record lacks
        {{}, {4, 1}, true},
        {{}, {5, 1}, false},
        {{}, {{}, 99}, true},
        {{}, {{}, 100}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(find_new_snapshot(c.baseline, temp_.path(), pane(), c.marker).has_value(), c.taken) << i;
    }
}

TEST_F(StopLookupTest, InflightMarkers) {
    const std::int64_t now = 1'800'000'000'000;
    const fs::path fresh = temp_.path() / ".inflight-100";
    const fs::path stale = temp_.path() / ".inflight-200";
    write_file(fresh, "p1\r\n");
    write_file(stale, "p2");
    set_modified_ms(fresh, now - kInflightMarkerMaxAgeMs);
    set_modified_ms(stale, now - kInflightMarkerMaxAgeMs - 1);
    EXPECT_TRUE(hook_in_flight_at(temp_.path(), std::string("p1"), now));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(hook_in_flight_at(temp_.path(), std::string("p2"), now));
    EXPECT_TRUE(hook_in_flight_at(temp_.path(), std::nullopt, now));
    set_modified_ms(fresh, now - kInflightMarkerMaxAgeMs - 1);
    EXPECT_FALSE(hook_in_flight_at(temp_.path(), std::nullopt, now));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(hook_in_flight_at(temp_.path() / "missing", std::nullopt, now));
}

// A pass's view answers as the folder was at its first question: a hook that starts later in
// the pass is seen by the next pass, and the stale markers go at the first listing.
TEST_F(StopLookupTest, InflightViewOfOnePass) {
    const std::int64_t now = 1'800'000'000'000;
    const fs::path stale = temp_.path() / ".inflight-200";
    write_file(stale, "p2");
    set_modified_ms(stale, now - kInflightMarkerMaxAgeMs - 1);
    InflightView pass(temp_.path(), now);
    EXPECT_FALSE(pass.in_flight(std::nullopt));
    EXPECT_FALSE(fs::exists(stale));
    const fs::path started = temp_.path() / ".inflight-300";
    write_file(started, " p1\n");
    set_modified_ms(started, now);
    EXPECT_FALSE(pass.in_flight(std::string("p1")));
    EXPECT_FALSE(pass.in_flight(std::nullopt));

    InflightView next(temp_.path(), now);
    EXPECT_TRUE(next.in_flight(std::string("p1")));
    EXPECT_FALSE(next.in_flight(std::string("p2")));
    EXPECT_TRUE(next.in_flight(std::nullopt));
    EXPECT_FALSE(InflightView(temp_.path() / "missing", now).in_flight(std::nullopt));
}

// A folder left alone for a while is not listed again, yet a hook that starts after one pass
// is seen by the next: its marker changes the folder's last-write time.
TEST_F(StopLookupTest, QuietFolderStillSeesANewHook) {
    const std::int64_t now = unix_millis_now();
    set_modified_ms(temp_.path(), now - 5'000);
    EXPECT_FALSE(InflightView(temp_.path(), now).in_flight(std::nullopt));
    EXPECT_FALSE(InflightView(temp_.path(), now).in_flight(std::nullopt));
    write_file(temp_.path() / ".inflight-400", "p3");
    EXPECT_TRUE(InflightView(temp_.path(), now).in_flight(std::string("p3")));
    // And once it is gone, the folder is quiet again.
    fs::remove(temp_.path() / ".inflight-400");
    EXPECT_FALSE(InflightView(temp_.path(), now).in_flight(std::nullopt));
}

}  // namespace
}  // namespace vesk
