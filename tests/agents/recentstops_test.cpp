// The generation stamp that the agent-status annotation puts on tavro's agent objects.
#include "agents/recentstops.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

std::string dumps(const Json& value) { return json_dumps(value, kJsonPythonDefault); }

TEST(RecentStopsTest, GenerationWrittenOnObjectsOnly) {
    Json agents = Json::parse(R"([{"pane_id": "p1"}, {"tavro_generation": "old", "pane_id": "p2"}, 3, null])");
    const SocketTime big = (SocketTime{1} << 64) + 5;  // beyond 64 bits
    recent_stop_snapshots(agents, big);
    EXPECT_EQ(dumps(agents),
              R"([{"pane_id": "p1", "tavro_generation": "18446744073709551621"}, {"tavro_generation": "18446744073709551621", "pane_id": "p2"}, 3, null])");
    Json untouched = Json::parse(R"([{"pane_id": "p1"}])");
    recent_stop_snapshots(untouched, 0);
    EXPECT_EQ(dumps(untouched), R"([{"pane_id": "p1"}])");
    Json not_a_list = Json::parse(R"({"pane_id": "p1"})");
    recent_stop_snapshots(not_a_list, 9);
    EXPECT_EQ(dumps(not_a_list), R"({"pane_id": "p1"})");
    EXPECT_EQ(socket_time_text(0), "0");
    EXPECT_EQ(socket_time_text(1700000000123456700), "1700000000123456700");
}

}  // namespace
}  // namespace vesk
