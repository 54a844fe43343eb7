// A watcher group delivered to the test push service on 127.0.0.1: which device hears of which
// pane under its preferences, at most four a device, and the contents of each notification.
#include "agents/fanout.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "state/platform_fs.h"
#include "state/state.h"
#include "support/https_fakes.h"
#include "support/runtime.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

const std::string kKeyBytes(32, '\x2a');
const std::string kSecret(40, 's');

class FanoutTest : public support::PrivateHomeRuntimeTest {
protected:
    FanoutTest() : PrivateHomeRuntimeTest("vesk-fanout") {}
    void SetUp() override {
        PrivateHomeRuntimeTest::SetUp();
        auto opened = open_state();
        ASSERT_TRUE(opened.ok());
        shared_ = std::make_shared<SharedStateStore>(opened.release_value());
        for (const char* id : {"reg_aaaaaaaaaaaaaaaa", "reg_bbbbbbbbbbbbbbbb"}) push_.key(id, base64url_encode(kKeyBytes));
    }
    Json device(const char* id, const char* registration, const char* host, Json notify) {
        Json d = {{"id", id},
                  {"hash", "h"},
                  {"push", {{"url", push_.url()}, {"id", registration}, {"secret", kSecret},
                            {"key", base64url_encode(kKeyBytes)}, {"host", host}}}};
        if (!notify.is_null()) d["notify"] = std::move(notify);
        return d;
    }
    void write_devices(const Json& devices) {
        Json document = initial_state();
        document["devices"] = devices;
        ASSERT_TRUE(write_file_with_mode(shared_->store.path(), state_text(document), 0600).ok());
    }
    // The opened payloads the service received, by registration id, in arrival order.
    std::map<std::string, std::vector<nlohmann::ordered_json>> received() {
        std::map<std::string, std::vector<nlohmann::ordered_json>> out;
        for (const auto& r : push_.requests()) {
            const std::string head = r["head"];
            const std::string registration = head.substr(head.find("/registrations/") + 15, 20);
            out[registration].push_back(nlohmann::ordered_json::parse(std::string(r["opened"])));
        }
        return out;
    }
    static std::vector<std::string> panes_of(const std::vector<nlohmann::ordered_json>& events) {
        std::vector<std::string> panes;
        for (const auto& e : events) panes.push_back(e["pane"]);
        return panes;
    }

    support::ScopedEnv computer_{"COMPUTERNAME", "DESK.lan"};
    std::shared_ptr<SharedStateStore> shared_;
    support::FakePush push_{dir_};
};

TEST_F(FanoutTest, EachDeviceHearsOfItsAllowedPanesAtMostFour) {
    write_devices(Json::array({device("dev1", "reg_aaaaaaaaaaaaaaaa", "", Json::parse(R"({"blocked": {}, "done": {"claude": false}})")),
                               device("dev2", "reg_bbbbbbbbbbbbbbbb", "phone name", nullptr)}));
    auto context = new_host_context(shared_, false, silent_host_log());
    PaneSnapshot snapshot = {
        {"p1", {"Claude", "/home/u/proj/", "title 1", ""}},
        {"p2", {"codex", "/home/u/other", "title 2", "w1"}},
        {"p3", {"codex", "C:\\win\\path", "", ""}},
        {"p4", {"codex", "///", "", ""}},
        {"p5", {"codex", "", "", ""}},
    };
    const WorkspaceLabels labels = {{"w1", "Work"}};
    rt_->block_on(deliver_watch_group(context, "done", {"p1", "p2", "p3", "p4", "p5", "px"}, snapshot, labels));
    auto got = received();
    EXPECT_EQ(panes_of(got["reg_aaaaaaaaaaaaaaaa"]), (std::vector<std::string>{"p2", "p3", "p4", "p5"}));
    EXPECT_EQ(panes_of(got["reg_bbbbbbbbbbbbbbbb"]), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
    const auto& first = got["reg_bbbbbbbbbbbbbbbb"];
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0]["h"], "phone name");
    EXPECT_EQ(first[0]["p"], "proj");
    EXPECT_EQ(first[0]["a"], "Claude");
    EXPECT_EQ(first[0]["m"], "title 1");
    EXPECT_EQ(first[1]["p"], "Work");
    EXPECT_EQ(first[2]["p"], "C:\\win\\path");
    EXPECT_EQ(first[3]["p"], "");
    EXPECT_EQ(got["reg_aaaaaaaaaaaaaaaa"][0]["h"], "DESK");
    for (const auto& [registration, events] : got) {
        for (const auto& e : events) EXPECT_EQ(e["t"], first[0]["t"]);
    }

    // The same Claude pane blocked reaches the device that mutes only finished Claude panes.
    rt_->block_on(deliver_watch_group(context, "blocked", {"p1"}, snapshot, labels));
    auto after = received();
    ASSERT_EQ(after["reg_aaaaaaaaaaaaaaaa"].size(), 5u);
    EXPECT_EQ(after["reg_aaaaaaaaaaaaaaaa"][4]["k"], "blocked");
}

TEST_F(FanoutTest, APaneMissingFromTheSnapshotIsAShell) {
    write_devices(Json::array({device("dev1", "reg_aaaaaaaaaaaaaaaa", "", Json::parse(R"({"done": {"shell": false}})"))}));
    auto context = new_host_context(shared_, false, silent_host_log());
    rt_->block_on(deliver_watch_group(context, "done", {"px"}, {}, {}));
    EXPECT_TRUE(push_.requests().empty());
    rt_->block_on(deliver_watch_group(context, "blocked", {"px"}, {}, {}));
    auto got = received()["reg_aaaaaaaaaaaaaaaa"];
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["a"], "");
    EXPECT_EQ(got[0]["p"], "");
}

TEST(CwdLastSegment, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/proj/", "proj"}, {"/home/u/proj", "proj"}, {"proj", "proj"}, {"///", ""}, {"", ""}, {"C:\\a\\b", "C:\\a\\b"}};
    for (const auto& [cwd, segment] : cases) EXPECT_EQ(cwd_last_segment(cwd), segment) << cwd;
}

}  // namespace
}  // namespace vesk
