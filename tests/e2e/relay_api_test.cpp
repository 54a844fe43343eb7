// The phone's /api through a real `vesk relay run`, the test relay and two test phones (two
// relay devices of one bridge process), with the fake tavro, core daemon and desktop app: the
// state answer, keys and chunked text as tavro receives them, the upload limit, the long-poll
// of the core state woken by the other phone's action, its slots, and a device removed from
// the state file while its bridge runs.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fakes/fake_core.h"
#include "fakes/fake_tavro.h"
#include "support/child_run.h"
#include "support/relay_fakes.h"
#include "support/relay_run_fixture.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using support::ChildRun;
using support::FakePhone;

constexpr const char* kToken = "e2e-api-token";
// Beyond the wake-up's settling (100 ms) and one computation of the core state.
constexpr double kWakeLimit = 0.150;  // seconds

class RelayApi : public support::RelayRunFixture {
protected:
    RelayApi() : RelayRunFixture("vesk-relay-api", kToken) {}

    void SetUp() override {
        RelayRunFixture::SetUp();
        if (HasFatalFailure()) return;
        env_["VESK_TAVRO_PATH"] = testing::FakeTavro::program();
        env_["FAKE_TAVRO_SCENARIO"] = tavro_.scenario_path();
        env_["FAKE_TAVRO_LOG"] = tavro_.log_path();
        env_["VESK_CORE_PATH"] = testing::FakeCore::program();
        env_["FAKE_CORE_SCENARIO"] = core_.scenario_path();
        env_["FAKE_CORE_LOG"] = core_.log_path();
        env_["VESK_TAVRO_APP_PATH"] = testing::FakeApp::program();
        env_["FAKE_APP_SCENARIO"] = app_.scenario_path();
        env_["FAKE_APP_LOG"] = app_.log_path();
        core_.script(json::parse(R"({"methods": {"doc.get": {"result": {"value": {"spaces": [{"id": "s1"}]}}}}})"));
        app_.script(json::parse(R"({
            "ls": {"json": {"spaces": [{"id": "s1", "name": "Before"}]}},
            "do": {"json": {"ok": true}, "update": {"ls": {"json": {"spaces": [{"id": "s1", "name": "After"}]}}}}})"));
    }

    // The relay configured, `phones` phones paired, `relay run` started with `extra` in its
    // environment, and every phone's channel confirmed.
    void serve(int phones, std::map<std::string, std::string> extra = {}) {
        ASSERT_NO_FATAL_FAILURE(configure_relay(relay_->url()));
        for (int i = 0; i < phones; ++i) devices_.push_back(pair_phone("phone" + std::to_string(i)));
        auto env = env_;
        for (auto& [k, v] : extra) env[k] = v;
        bridge_ = std::make_unique<ChildRun>(vesk_, std::vector<std::string>{"relay", "run"}, env, root_ / "scratch", "run");
        for (int i = 0; i < phones; ++i) {
            phones_.push_back(std::make_unique<FakePhone>(root_ / "scratch", FakePhone::from_state(state_path(), devices_[i]),
                                                          "phone" + std::to_string(i)));
            ASSERT_NO_FATAL_FAILURE(confirm_channel(*phones_.back()));
        }
    }
    // One request and its answer: {"status", "body"} and the raw plaintext.
    json api(std::size_t phone, const std::string& path, const json& body = json::object(), double timeout = 30) {
        const json answer = phones_[phone]->call(
            {{"do", "api"}, {"id", ++next_id_}, {"path", path}, {"body", body}, {"timeout", timeout}});
        EXPECT_TRUE(answer.value("ok", false)) << path << " " << answer.dump();
        return answer;
    }
    // The answer's plaintext from its status on (the request ids differ from run to run).
    static std::string after_id(const json& answer) {
        const std::string raw = answer.value("raw", "");
        return raw.substr(std::min(raw.size(), raw.find(",\"status\"")));
    }
    int send(std::size_t phone, const std::string& path, const json& body) {
        const int id = ++next_id_;
        EXPECT_TRUE(phones_[phone]->ok({{"do", "api"}, {"id", id}, {"path", path}, {"body", body}, {"wait", false}}));
        return id;
    }
    void stop() {
        bridge_->signal(SIGINT);
        EXPECT_EQ(bridge_->wait_exit(20s), std::optional<int>(0)) << bridge_->err();
    }

    testing::FakeTavro tavro_;
    testing::FakeCore core_;
    testing::FakeApp app_;
    std::vector<std::string> devices_;
    std::unique_ptr<ChildRun> bridge_;
    std::vector<std::unique_ptr<FakePhone>> phones_;
    int next_id_ = 0;
};

TEST_F(RelayApi, StateKeysTextAndTheUploadLimit) {
    serve(1);
    const json state = api(0, "/api/state");
    EXPECT_EQ(state["msg"]["status"], 200);
    std::string keys;
    const Json raw_state = Json::parse(state["raw"].get<std::string>());
    for (const auto& [k, v] : raw_state["body"].items()) keys += k + " ";
    EXPECT_EQ(keys, "sessions agents tavro core features version upload_max_bytes upload_max_fixed ");
    EXPECT_NE(state["raw"].get<std::string>().find(
                  R"("features":["upload","agent.new","commands","agent.new.workspace","agent.new.workspace.fresh",)"
                  R"("scroll.repeat","pty.close","upload.files","download","hosted-push","upload.video","wait",)"
                  R"("upload.limit"],"version":"1.9.0","upload_max_bytes":20971520,"upload_max_fixed":false})"),
              std::string::npos)
        << state["raw"];
    EXPECT_EQ(state["msg"]["body"]["core"], testing::FakeCore::program());

    const json list = api(0, "/api/keys", json::array({1}));
    EXPECT_EQ(after_id(list), R"(,"status":500,"body":{"error":"'list' object has no attribute 'get'"}})");
    json keys20 = json::array();
    for (int i = 0; i < 20; ++i) keys20.push_back("k" + std::to_string(i));
    tavro_.clear_calls();
    EXPECT_EQ(api(0, "/api/keys", {{"keys", keys20}, {"target", "p1"}})["msg"]["status"], 200);
    ASSERT_EQ(tavro_.calls().size(), 1u);
    const auto argv = tavro_.calls().back();
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 4, argv.end()),
              std::vector<std::string>({"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10", "k11", "k12",
                                        "k13", "k14", "k15"}));

    tavro_.clear_calls();
    EXPECT_EQ(after_id(api(0, "/api/text", {{"upload", "u"}, {"pane", "p7"}, {"text", "ab"}, {"more", true}})),
              R"(,"status":200,"body":{"ok":true,"pending":true}})");
    EXPECT_EQ(api(0, "/api/text", {{"upload", "u"}, {"pane", "p8"}, {"text", "cd"}, {"more", true}})["msg"]["body"],
              json({{"ok", true}, {"pending", true}}));
    EXPECT_EQ(api(0, "/api/text", {{"upload", "u"}, {"pane", "p9"}, {"text", "ef"}, {"more", false}})["msg"]["body"]["ok"],
              true);
    EXPECT_EQ(tavro_.calls(), std::vector<std::vector<std::string>>({{"pane", "send-text", "p7", "--", "abcdef"}}));
    api(0, "/api/text", {{"upload", "v"}, {"pane", "p7"}, {"text", std::string(30'000, 'x')}, {"more", true}});
    EXPECT_EQ(after_id(api(0, "/api/text", {{"upload", "v"}, {"pane", "p7"}, {"text", std::string(2'769, 'y')}, {"more", true}})),
              R"(,"status":502,"body":{"error":"\u6587\u672c\u8fc7\u957f\uff1a\u8d85\u8fc7 32768 \u5b57\u8282\u4e0a\u9650"}})");
    // Nothing of it was kept: the next chunk of that id starts over.
    EXPECT_EQ(api(0, "/api/text", {{"upload", "v"}, {"pane", "p7"}, {"text", "z"}, {"more", false}})["msg"]["status"], 200);
    EXPECT_EQ(tavro_.calls().back(), std::vector<std::string>({"pane", "send-text", "p7", "--", "z"}));

    EXPECT_EQ(after_id(api(0, "/api/upload/limit", {{"mb", 300}})),
              R"(,"status":400,"body":{"error":"\u4e0a\u9650\u987b\u662f 1 \u5230 256 \u4e4b\u95f4\u7684\u6574\u6570\uff08MB\uff09"}})");
    EXPECT_EQ(api(0, "/api/upload/limit", {{"mb", 256}})["msg"]["body"],
              json({{"ok", true}, {"result", {{"upload_max_bytes", 268435456}}}}));
    EXPECT_EQ(json::parse(support::read_file(state_path()))["settings"]["upload_max_mb"], 256);
    const json chunk = {{"upload", "up1"}, {"name", "a.bin"}, {"size", 20000}, {"offset", 0}, {"more", true},
                        {"data", std::string(16'385, 'A')}};
    EXPECT_EQ(api(0, "/api/upload", chunk)["msg"]["status"], 413);
    stop();
}

TEST_F(RelayApi, AnUploadLimitFixedByTheHost) {
    serve(1, {{"VESK_UPLOAD_MAX_MB", "10"}});
    EXPECT_EQ(after_id(api(0, "/api/upload/limit", {{"mb", 300}})),
              R"(,"status":409,"body":{"error":"\u4e0a\u9650\u7531\u4e3b\u673a\u7684 VESK_UPLOAD_MAX_MB \u8bbe\u5b9a\uff0c\u8bf7\u5728\u4e3b\u673a\u4e0a\u4fee\u6539"}})");
    const json state = api(0, "/api/state")["msg"]["body"];
    EXPECT_EQ(state["upload_max_bytes"], 10485760);
    EXPECT_EQ(state["upload_max_fixed"], true);
    stop();
}

TEST_F(RelayApi, TheCoreLongPollWokenByAnotherPhone) {
    serve(2);
    const json first = api(0, "/api/core/state");
    ASSERT_EQ(first["msg"]["status"], 200) << first.dump();
    const std::string v = first["msg"]["body"]["version"];
    EXPECT_EQ(first["msg"]["body"]["waited"], true);

    // Nothing changes: the answer comes when the wait is over, the same tag.
    const json waited = api(0, "/api/core/state", {{"wait", 3}, {"v", v}});
    EXPECT_GT(waited["at"].get<double>() - waited["sent_at"].get<double>(), 2.5);
    EXPECT_EQ(waited["msg"]["body"]["version"], v);
    EXPECT_EQ(waited["msg"]["body"]["waited"], true);
    // "wait" of "abc", or a "v" that is not a text: at once.
    for (const json& body : {json{{"wait", "abc"}, {"v", v}}, json{{"wait", 5}, {"v", 7}}}) {
        const json now = api(0, "/api/core/state", body);
        EXPECT_LT(now["at"].get<double>() - now["sent_at"].get<double>(), 2.0) << body.dump();
    }

    // Parked, then the other phone's action changes the app's state.
    const int parked = send(0, "/api/core/state", {{"wait", 20}, {"v", v}});
    std::this_thread::sleep_for(500ms);
    const json done = api(1, "/api/core/do", {{"command", "space.select"}, {"args", {{"id", "s1"}}}});
    ASSERT_EQ(done["msg"]["body"]["ok"], true) << done.dump();
    const json woke = phones_[0]->call({{"do", "api_answers"}, {"ids", {parked}}, {"timeout", 10}});
    ASSERT_TRUE(woke.value("ok", false)) << woke.dump();
    const json& answer = woke["answers"][0];
    EXPECT_NE(answer["msg"]["body"]["version"], v);
    EXPECT_NE(answer["raw"].get<std::string>().find("After"), std::string::npos);
    // One fresh computation of the core state after the wake-up: measured against the time
    // one computation takes here.
    const json again = api(0, "/api/core/state");
    const double computation = again["at"].get<double>() - again["sent_at"].get<double>();
    const double after_action = answer["at"].get<double>() - done["at"].get<double>();
    // The re-check every 2 s would come later than this.
    EXPECT_LT(after_action, kWakeLimit + 2 * computation + 0.3) << after_action << " s after the action, " << computation;

    // Nine waits of one device: the ninth answers at once, not waited.
    const std::string core_v = again["msg"]["body"]["version"];
    const std::string tui_v = api(0, "/api/tui/state")["msg"]["body"]["version"];
    for (int i = 0; i < 8; ++i) {
        send(0, i % 2 ? "/api/core/state" : "/api/tui/state", {{"wait", 20}, {"v", i % 2 ? core_v : tui_v}});
    }
    std::this_thread::sleep_for(1s);
    const json ninth = api(0, "/api/core/state", {{"wait", 20}, {"v", core_v}});
    EXPECT_EQ(ninth["msg"]["body"]["waited"], false) << ninth.dump();
    stop();
}

TEST_F(RelayApi, ADeviceRemovedIsRefusedFromThenOn) {
    serve(1);
    EXPECT_EQ(api(0, "/api/agent/kinds")["msg"]["status"], 200);
    json s = json::parse(support::read_file(state_path()));
    s["devices"] = json::array();
    support::write_file(state_path(), s.dump(2));
    tavro_.clear_calls();
    int refused = 0;
    for (const char* path : {"/api/agent/kinds", "/api/keys", "/api/state", "/api/notify/set", "/api/upload/limit",
                             "/api/core/do", "/api/fs/list"}) {
        // The run loop ends the bridge of a device gone within seconds: no answer at all then.
        const json answer = phones_[0]->call({{"do", "api"}, {"id", ++next_id_}, {"path", path},
                                              {"body", {{"keys", {"a"}}, {"target", "p1"}, {"mb", 10}}}, {"timeout", 3}});
        if (!answer.value("ok", false)) continue;
        EXPECT_EQ(answer["msg"]["status"], 403) << path << " " << answer.dump();
        EXPECT_EQ(answer["msg"]["body"], json({{"error", "this device is no longer paired"}}));
        ++refused;
    }
    EXPECT_GE(refused, 1);  // the bridge reads the device list only every few seconds
    EXPECT_TRUE(tavro_.calls().empty());
    stop();
}

}  // namespace
}  // namespace vesk
