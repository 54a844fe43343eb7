// The workspace-view routes of the dispatcher over a real loopback connection with the fake
// tavro: /api/tui/state in the long-poll form (without tavro, held, ended by a change, refused a
// ninth slot), /api/tui/history with its argument rules and reply texts.
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/dispatch.h"
#include "base/base64.h"
#include "async/changes.h"
#include "fakes/fake_tavro.h"
#include "gateway/longpoll.h"
#include "state/state.h"
#include "support/api_exchange.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "tavro/locator.h"

namespace vesk {
namespace {

using support::ApiExchange;
using testing::FakeTavro;
using Calls = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

std::string inflate_raw(const std::string& bytes) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return "(inflate failed)";
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END ? out : "(bad stream)";
}

// The text inside a CompressedText answer's "result".
std::string unpacked(const std::string& body) {
    const Json answer = Json::parse(body);
    if (answer.value("ok", false) != true) return "(not ok) " + body;
    auto bytes = base64_decode(answer["result"]["z"].get<std::string>());
    if (!bytes) return "(bad base64)";
    return inflate_raw(*bytes);
}

Json snapshot_reply(const char* tab_label) {
    Json snapshot = Json::parse(R"({"workspaces": [{"workspace_id": "w1", "number": 1}],
        "panes": [{"pane_id": "p1", "tab_id": "t1"}], "layouts": [],
        "focused_workspace_id": "w1", "focused_tab_id": "t1", "focused_pane_id": "p1"})");
    snapshot["tabs"] = Json::array({Json{{"tab_id", "t1"}, {"workspace_id", "w1"}, {"label", tab_label}}});
    return {{"json", {{"result", {{"snapshot", snapshot}}}}}};
}

class TuiRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        support::use_private_home(temp_.path() / "home");
        auto opened = open_state(temp_.path() / "state" / "state.json");
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        store_ = std::make_shared<SharedStateStore>(opened.release_value());
        rt_ = support::make_runtime(2);
        ASSERT_TRUE(rt_);
        use_tavro(FakeTavro::program());
    }
    void TearDown() override { rt_.reset(); }

    void use_tavro(std::optional<std::string> path) {
        ServerOptions options;
        options.bind = "127.0.0.1";
        options.public_url = "http://127.0.0.1:1/";
        state_ = std::make_shared<ServerState>(options, store_, TavroLocator::with_path(std::move(path)));
    }
    ApiExchange get(const std::string& target) {
        return support::exchange_api(rt_->executor(), state_, support::api_request("GET", target), device_);
    }
    ApiExchange post(const std::string& target, std::string body) {
        return support::exchange_api(rt_->executor(), state_, support::api_request("POST", target, std::move(body)),
                                     device_);
    }
    static std::string ok_body(const ApiExchange& ex) {
        EXPECT_TRUE(ex.answered());
        EXPECT_EQ(ex.status, 200) << ex.bytes;
        return ex.body;
    }
    // The version of the state as it stands now.
    std::string current_version() {
        return Json::parse(ok_body(get("/api/tui/state")))["version"].get<std::string>();
    }

    support::TempDir temp_{"vesk-tui-routes"};
    FakeTavro fake_;
    std::shared_ptr<SharedStateStore> store_;
    ServerStatePtr state_;
    Json device_ = Json::parse(R"({"id": "dev1", "name": "phone", "hash": "h"})");
    std::unique_ptr<Runtime> rt_;
};

TEST_F(TuiRoutesTest, StateWithoutTavro) {
    use_tavro(std::nullopt);
    const Json answer = Json::parse(ok_body(get("/api/tui/state?wait=abc&v=x")));
    const std::string version = answer["version"].get<std::string>();
    EXPECT_EQ(version.size(), 16u);
    EXPECT_EQ(json_dumps(answer, kJsonPythonDefault),
              R"({"ok": true, "result": {"available": false, "app": false, "spaces": [], "terminals": {}, "errors": []}, "version": ")" +
                  version + R"(", "waited": true})");
    EXPECT_EQ(version, state_version_tag(answer["result"]));
}

TEST_F(TuiRoutesTest, StateForms) {
    fake_.script({{"api snapshot", snapshot_reply("main")}});
    const Json full = Json::parse(ok_body(get("/api/tui/state")));
    EXPECT_EQ(json_dumps(full["result"]["spaces"], kJsonPythonDefault),
              R"([{"id": "w1", "name": "w1", "machine": "", "folder": "", "tabs": [{"id": "t1", "name": "main", )"
              R"("root": {"type": "row", "id": "t1~flat", "children": [{"type": "block", "id": "p1", "terminal": "p1"}]}}]}])");
    EXPECT_EQ(json_dumps(full["result"]["focused"], kJsonPythonDefault), R"({"space": "w1", "tab": "t1", "pane": "p1"})");

    fake_.script({{"api snapshot", {{"json", {{"result", {{"snapshot", 5}}}}}}}});
    EXPECT_EQ(json_dumps(Json::parse(ok_body(get("/api/tui/state")))["result"], kJsonPythonDefault),
              R"({"available": true, "app": true, "spaces": [], "terminals": {}, "errors": ["tavro api snapshot gave no snapshot"]})");
    fake_.script({{"api snapshot", {{"exit", 1}, {"stderr", std::string(400, 'e')}}}});
    EXPECT_EQ(Json::parse(ok_body(get("/api/tui/state")))["result"]["errors"][0], std::string(300, 'e'));
}

TEST_F(TuiRoutesTest, WaitHeldUntilItsEndWhenNothingChanges) {
    fake_.script({{"api snapshot", snapshot_reply("main")}});
    const std::string version = current_version();
    const auto start = Clock::now();
    const Json answer = Json::parse(ok_body(get("/api/tui/state?wait=3&v=" + version)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_EQ(answer["version"], version);
    EXPECT_EQ(answer["waited"], true);
}

TEST_F(TuiRoutesTest, ChangeNoticeEndsTheWait) {
    fake_.script({{"api snapshot", snapshot_reply("main")}});
    const std::string version = current_version();
    auto waiting = std::async(std::launch::async, [&] { return get("/api/tui/state?wait=20&v=" + version); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fake_.script({{"api snapshot", snapshot_reply("renamed")}});
    const auto changed = Clock::now();
    notify_state_changed();
    const Json answer = Json::parse(ok_body(waiting.get()));
    EXPECT_LT(Clock::now() - changed, std::chrono::seconds(10));
    EXPECT_NE(answer["version"], version);
    EXPECT_EQ(answer["result"]["spaces"][0]["tabs"][0]["name"], "renamed");
}

TEST_F(TuiRoutesTest, NinthWaitOfADeviceAnswersAtOnce) {
    fake_.script({{"api snapshot", snapshot_reply("main")}});
    const std::string version = current_version();
    std::vector<std::future<ApiExchange>> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(std::async(std::launch::async, [&] { return get("/api/tui/state?wait=6&v=" + version); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const Json ninth = Json::parse(ok_body(get("/api/tui/state?wait=6&v=" + version)));
    EXPECT_EQ(ninth["waited"], false);
    for (auto& wait : held) EXPECT_EQ(Json::parse(ok_body(wait.get()))["waited"], true);
}

TEST_F(TuiRoutesTest, HistoryArgumentsAndLines) {
    EXPECT_EQ(ok_body(get("/api/tui/history")), R"({"ok": false, "error": "bad pane: ''"})");
    EXPECT_EQ(ok_body(get("/api/tui/history?pane=-x")), R"({"ok": false, "error": "bad pane: '-x'"})");
    EXPECT_EQ(ok_body(get("/api/tui/history?pane=" + std::string(65, 'a'))),
              R"({"ok": false, "error": "bad pane: ')" + std::string(65, 'a') + R"('"})");
    EXPECT_EQ(fake_.calls(), Calls{});
    const struct {
        const char* query;
        const char* lines;
    } cases[] = {{"", "500"}, {"&lines=5000", "2000"}, {"&lines=0", "1"}, {"&lines=-5", "1"},
                 {"&lines=abc", "500"}, {"&lines=", "500"}, {"&lines=12.5", "500"}, {"&lines=%2012%20", "12"}};
    for (const auto& c : cases) {
        fake_.clear_calls();
        EXPECT_EQ(unpacked(ok_body(get(std::string("/api/tui/history?pane=a:b.c_1") + c.query))), "");
        EXPECT_EQ(fake_.calls(), (Calls{{"pane", "read", "a:b.c_1", "--source", "recent-unwrapped", "--lines", c.lines,
                                         "--format", "ansi"}}))
            << c.query;
    }
}

TEST_F(TuiRoutesTest, HistoryReplyTexts) {
    const struct {
        Json answer;
        const char* text;
    } cases[] = {
        {{{"json", {{"text", ""}, {"raw", "x"}}}}, "x"},
        {{{"json", {{"content", 5}, {"result", {{"text", "y"}}}}}}, "y"},
        {{{"json", Json::array({"a"})}}, ""},
        {{{"stdout", "\x1b[31mred\x1b[0m plain text\n"}}, "\x1b[31mred\x1b[0m plain text"},
    };
    for (const auto& c : cases) {
        fake_.script({{"pane read", c.answer}});
        EXPECT_EQ(unpacked(ok_body(get("/api/tui/history?pane=p1"))), c.text) << c.answer;
    }
    fake_.script({{"pane read", {{"exit", 1}, {"stderr", "no such pane"}}}});
    EXPECT_EQ(ok_body(get("/api/tui/history?pane=p1")), R"({"ok": false, "error": "no such pane"})");
}

}  // namespace
}  // namespace vesk
