// The agent list paired with its tavro generation, against the fake tavro: how often the list
// and the socket time are read for a stable and a restarting tavro, failures without retry,
// and keys typed into an agent.
#include "api/agents.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "runtime/runtime.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

using testing::FakeTavro;
using Calls = std::vector<std::vector<std::string>>;

std::string dumps(const Json& value) { return json_dumps(value, kJsonPythonDefault); }

class ApiAgentsTest : public support::PrivateHomeRuntimeTest {
protected:
    ApiAgentsTest() : PrivateHomeRuntimeTest("vesk-apiagents") {}

    // A generation reader that counts its calls and gives `values` in turn (the last repeats).
    std::function<SocketTime()> reader(std::vector<SocketTime> values) {
        return [this, values] {
            const std::size_t n = reads_++;
            return values[std::min(n, values.size() - 1)];
        };
    }

    FakeTavro fake_;
    TavroLocator tavro_ = TavroLocator::with_path(FakeTavro::program());
    std::atomic<std::size_t> reads_{0};
};

TEST_F(ApiAgentsTest, AStableGenerationReadsOnce) {
    fake_.script({{"agent list", {{"json", Json::parse(R"({"result": {"agents": [{"pane_id": "p1"}]}})")}}}});
    auto listed = rt_->block_on(agents_with_status(tavro_, reader({42})));
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_EQ(dumps(listed->agents), R"([{"pane_id": "p1"}])");
    EXPECT_EQ(listed->generation, SocketTime{42});
    EXPECT_EQ(reads_, 2u);
    EXPECT_EQ(fake_.calls(), (Calls{{"agent", "list"}}));
}

TEST_F(ApiAgentsTest, AChangingGenerationReadsAgain) {
    // Changed once: the second reading holds.
    auto listed = rt_->block_on(agents_with_status(tavro_, reader({1, 2, 2, 2})));
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->generation, SocketTime{2});
    EXPECT_EQ(reads_, 4u);
    EXPECT_EQ(fake_.calls().size(), 2u);

    // Changed on every reading: three checked readings, then one taken as it comes.
    fake_.clear_calls();
    reads_ = 0;
    listed = rt_->block_on(agents_with_status(tavro_, reader({1, 2, 3, 4, 5, 6, 7, 8})));
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->generation, SocketTime{7});
    EXPECT_EQ(reads_, 7u);
    EXPECT_EQ(fake_.calls().size(), 4u);
}

TEST_F(ApiAgentsTest, TheSocketTimeOfARestartingTavro) {
    // The fake re-creates the socket on every listing, as a restarting tavro does.
    const auto socket = dir_ / "cfg" / "tavro" / "tavro.sock";
    fake_.script({{"agent list", {{"json", Json::parse(R"({"agents": []})")}, {"touch_socket", true}}}},
                 {{"socket", socket.string()}});
    std::size_t reads = 0;
    auto listed = rt_->block_on(agents_with_status(tavro_, [&reads] {
        ++reads;
        return tavro_socket_mtime();
    }));
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(fake_.calls().size(), 4u);
    EXPECT_EQ(reads, 7u);
    EXPECT_NE(listed->generation, SocketTime{0});
    EXPECT_NE(listed->generation, tavro_socket_mtime());  // taken before the last listing

    // No socket file: every reading is 0, so the first list holds.
    std::filesystem::remove(socket);
    fake_.clear_calls();
    fake_.script({{"agent list", {{"json", Json::parse(R"({"agents": []})")}}}});
    listed = rt_->block_on(agents_with_status(tavro_));
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->generation, SocketTime{0});
    EXPECT_EQ(fake_.calls().size(), 1u);
}

TEST_F(ApiAgentsTest, AFailedListingEndsAtOnce) {
    fake_.script({{"agent list", {{"exit", 1}, {"stderr", "no server"}}}});
    auto listed = rt_->block_on(agents_with_status(tavro_, reader({1, 2, 3, 4, 5, 6, 7, 8})));
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message(), "no server");
    EXPECT_EQ(reads_, 1u);
    EXPECT_EQ(fake_.calls().size(), 1u);

    // A failure after a changed generation: no further retry.
    fake_.clear_calls();
    reads_ = 0;
    fake_.script({{"agent list", Json::array({Json::object(), {{"exit", 3}}})}});
    listed = rt_->block_on(agents_with_status(tavro_, reader({1, 2, 3, 4})));
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message(), "tavro exited 3");
    EXPECT_EQ(fake_.calls().size(), 2u);
}

TEST_F(ApiAgentsTest, AgentKeys) {
    auto sent = rt_->block_on(send_agent_keys(tavro_, "p1", {"Escape", "--", "y"}));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(dumps(*sent), R"({"ok": true})");
    EXPECT_EQ(fake_.calls(), (Calls{{"agent", "send-keys", "p1", "--", "Escape", "--", "y"}}));

    fake_.clear_calls();
    auto empty = rt_->block_on(send_agent_keys(tavro_, "p1", {}));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "no keys given");
    EXPECT_TRUE(empty.error().data().is_null());
    auto bad = rt_->block_on(send_agent_keys(tavro_, "--all", {"x"}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "bad target: '--all'");
    EXPECT_EQ(fake_.calls(), Calls{});
}

}  // namespace
}  // namespace vesk
