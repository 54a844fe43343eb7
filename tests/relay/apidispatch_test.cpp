// The relay road's /api dispatcher over a bridge context with a state file of its own and the
// fake tavro, no relay and no run loop: path matching, the refusal of a device gone from the
// state file on every route, the input marks, the arguments tavro gets, chunked text, the
// upload limit and the routes that need the state file, and the per-bridge contexts.
#include "relay/apidispatch.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/changes.h"
#include "base/json.h"
#include "fakes/fake_tavro.h"
#include "files/fsrequest.h"
#include "files/panedir.h"
#include "files/upload.h"
#include "files/uploadlimit.h"
#include "relay/apiroutes.h"
#include "relay/state.h"
#include "state/devices.h"
#include "state/state.h"
#include "support/runtime.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::FakeTavro;
using Calls = std::vector<std::vector<std::string>>;

// Every route of the dispatcher and a path under the file prefix.
const char* const kRoutePaths[] = {
    "/api/tree",          "/api/keys",           "/api/text",          "/api/state",        "/api/focus",
    "/api/agents",        "/api/tui/do",         "/api/upload",        "/api/core/do",      "/api/pane/text",
    "/api/pane/read",     "/api/push/test",      "/api/push/register", "/api/push/unregister",
    "/api/tui/state",     "/api/pane/zoom",      "/api/pane/focus",    "/api/notify/get",   "/api/notify/set",
    "/api/core/state",    "/api/tui/history",    "/api/agent/kinds",   "/api/upload/limit", "/api/tui/transcript",
    "/api/agent/commands", "/api/fs/list",
};

// The status and body the proxy would send.
struct Answered {
    int status = 0;
    Json body;
    std::string text() const { return std::to_string(status) + " " + json_dumps(body, kJsonCompact); }
};

class RelayDispatchTest : public support::PrivateHomeRuntimeTest {
protected:
    RelayDispatchTest() : PrivateHomeRuntimeTest("vesk-relay-dispatch") {}
    void SetUp() override {
        PrivateHomeRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        auto opened = open_state();
        ASSERT_TRUE(opened.ok());
        ctx_ = std::make_shared<RelayBridgeContext>();
        ctx_->state_store = std::make_shared<SharedStateStore>(opened.release_value());
        auto added = add_relay_device(ctx_->state_store->store, "phone");
        ASSERT_TRUE(added.ok());
        ctx_->device_id = added->device["id"].get<std::string>();
        ctx_->tavro = TavroLocator::with_path(FakeTavro::program());
        ctx_->state.notify_prefs = std::make_shared<Json>(Json::object());
        set_shared_text(*ctx_->state.uploads, ctx_->state_store->store.path());
    }
    void TearDown() override {
        ctx_.reset();
        PrivateHomeRuntimeTest::TearDown();
    }

    Answered call(const std::string& path, const Json& body = Json::object()) {
        RelayApiAnswer answer = rt_->block_on(dispatch_relay_api_request(*ctx_, path, body));
        return answered(answer);
    }
    static Answered answered(const RelayApiAnswer& answer) {
        if (answer) return {200, **answer};
        const ApiError& failure = answer.error();
        Json body = Json::object();
        body["error"] = failure.text();
        if (failure.kind() == ApiError::Kind::Failed && !failure.detail().is_null()) body["detail"] = failure.detail();
        return {failure.status(), body};
    }
    // The calls after the last clear, without the listings the routes make on their own.
    Calls calls() const { return fake_.calls(); }

    FakeTavro fake_;
    std::shared_ptr<RelayBridgeContext> ctx_;
};

TEST_F(RelayDispatchTest, UnknownPathsAndTheirForms) {
    for (const char* path : {"/api/Tree", "/api/tree/", "/api/fs", "/api/devices", "/api/devices/revoke",
                             "/api/push/other", "", "/api/state?x=1"}) {
        EXPECT_EQ(call(path).text(), std::string("502 {\"error\":\"unknown path ") + path + "\"}") << path;
    }
    EXPECT_TRUE(calls().empty());
    // The arguments of a route that reads them: Python's texts with the type's name.
    EXPECT_EQ(call("/api/keys", Json::array({1})).text(), R"(500 {"error":"'list' object has no attribute 'get'"})");
    EXPECT_EQ(call("/api/keys", Json::parse(R"({"keys": true})")).text(),
              R"(500 {"error":"'bool' object is not iterable"})");
    EXPECT_EQ(call("/api/core/state", Json("x")).text(), R"(500 {"error":"'str' object has no attribute 'get'"})");
    // ... and the routes that read none take any body.
    EXPECT_EQ(call("/api/agent/kinds", Json::array({1})).status, 200);
}

TEST_F(RelayDispatchTest, ADeviceGoneIsRefusedOnEveryRouteBeforeItsInputCounts) {
    ASSERT_TRUE(*remove_device(ctx_->state_store->store, ctx_->device_id));
    const std::uint64_t changes = state_change_counter();
    for (const char* path : kRoutePaths) {
        for (const Json& body : {Json::object(), Json::array({1}), Json::parse(R"({"mb": 10, "prefs": {}})")}) {
            EXPECT_EQ(call(path, body).text(), R"(403 {"error":"this device is no longer paired"})") << path;
        }
    }
    EXPECT_EQ(call("/api/nowhere").status, 403);
    EXPECT_EQ(ctx_->state.last_input_at, kNever);
    EXPECT_EQ(state_change_counter(), changes);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(support::read_file(ctx_->state_store->store.path()).find("upload_max_mb"), std::string::npos);

    // A state file that cannot be read: 500 with the store's text, on every route too.
    support::write_file(ctx_->state_store->store.path(), "{not json");
    for (const char* path : {"/api/tree", "/api/notify/set"}) {
        const Answered a = call(path);
        EXPECT_EQ(a.status, 500) << a.text();
        EXPECT_NE(a.body["error"].get<std::string>().find("is unreadable"), std::string::npos) << a.text();
    }
}

TEST_F(RelayDispatchTest, SevenPathsMarkInputEvenWhenTheirArgumentsFail) {
    for (const char* path : kRoutePaths) {
        ctx_->state.last_input_at = kNever;
        call(path, Json::array({1}));
        const std::set<std::string> input = {"/api/keys",      "/api/text",       "/api/focus", "/api/pane/zoom",
                                             "/api/pane/focus", "/api/tui/do", "/api/core/do"};
        EXPECT_EQ(ctx_->state.last_input_at != kNever, input.contains(path)) << path;
    }
}

TEST_F(RelayDispatchTest, WhatTavroIsAskedFor) {
    struct Case {
        const char* path;
        const char* body;
        std::vector<std::string> argv;
        const char* answer;  // "" for the ok form of tavro's built-in {"ok": true}
    };
    Json keys = Json::array();
    std::vector<std::string> sent = {"pane", "send-keys", "p1", "--"};
    for (int i = 0; i < 20; ++i) {
        keys.push_back("k" + std::to_string(i));
        if (i < 16) sent.push_back("k" + std::to_string(i));
    }
    const std::string keys_body = Json::object({{"keys", keys}, {"target", "p 1"}}).dump();
    const std::vector<Case> cases = {
        {"/api/keys", keys_body.c_str(), sent, ""},
        {"/api/keys", R"({"keys": "ab", "target": "p1"})", {"pane", "send-keys", "p1", "--", "a", "b"}, ""},
        {"/api/focus", R"({"tab": 0, "workspace": "w1"})", {"workspace", "focus", "w1"}, ""},
        {"/api/focus", R"({"tab": "t 1"})", {"tab", "focus", "t1"}, ""},
        {"/api/pane/zoom", R"({"pane": "p1"})", {"pane", "zoom", "--toggle"}, ""},
        {"/api/pane/focus", R"({"direction": "up"})", {"pane", "focus", "--direction", "up"}, ""},
        {"/api/pane/read", R"({"pane": "p1", "lines": "7"})",
         {"pane", "read", "p1", "--source", "visible", "--lines", "7", "--format", "text"}, R"({"text":""})"},
        {"/api/pane/read", R"({"pane": "p1", "lines": "x", "source": "all"})",
         {"pane", "read", "p1", "--source", "visible", "--lines", "40", "--format", "text"}, R"({"text":""})"},
        {"/api/pane/read", R"({"pane": "p1", "lines": 9999, "source": "recent"})",
         {"pane", "read", "p1", "--source", "recent", "--lines", "400", "--format", "text"}, R"({"text":""})"},
        {"/api/pane/read", R"({"pane": "p1", "lines": 0})",
         {"pane", "read", "p1", "--source", "visible", "--lines", "1", "--format", "text"}, R"({"text":""})"},
        {"/api/text", R"({"pane": "p1", "text": "hi"})", {"pane", "send-text", "p1", "--", "hi"}, ""},
    };
    for (const auto& c : cases) {
        fake_.clear_calls();
        const Answered a = call(c.path, Json::parse(c.body));
        const std::string want = *c.answer ? c.answer : R"({"ok":true,"result":{"ok":true}})";
        EXPECT_EQ(a.text(), "200 " + want) << c.path << " " << c.body;
        ASSERT_FALSE(calls().empty()) << c.path;
        EXPECT_EQ(calls().back(), c.argv) << c.path << " " << c.body;
    }
    // A failed call: 502 with tavro's message, and its data as "detail" when there is some.
    fake_.script({{"tab focus", {{"exit", 1}, {"stderr", "no such tab"}}}});
    const Answered failed = call("/api/focus", Json::parse(R"({"tab": "t9"})"));
    EXPECT_EQ(failed.status, 502);
    EXPECT_FALSE(failed.body.contains("detail")) << failed.text();
}

TEST_F(RelayDispatchTest, TextInChunks) {
    const auto chunk = [&](const char* upload, const char* pane, const std::string& text, bool more) {
        return call("/api/text", Json::object({{"upload", upload}, {"pane", pane}, {"text", text}, {"more", more}}));
    };
    EXPECT_EQ(chunk("u1", "p1", "ab", true).text(), R"(200 {"ok":true,"pending":true})");
    EXPECT_EQ(chunk("u1", "p2", "cd", true).text(), R"(200 {"ok":true,"pending":true})");
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(chunk("u1", "p3", "ef", false).text(), R"(200 {"ok":true,"result":{"ok":true}})");
    EXPECT_EQ(calls(), Calls({{"pane", "send-text", "p1", "--", "abcdef"}}));
    EXPECT_TRUE(ctx_->state.partial_entries.empty());

    // 32,769 bytes in all: refused, and nothing kept of it.
    EXPECT_EQ(chunk("big", "p1", std::string(16'384, 'x'), true).status, 200);
    EXPECT_EQ(chunk("big", "p1", std::string(16'385, 'y'), true).text(),
              "502 {\"error\":\"\\u6587\\u672c\\u8fc7\\u957f\\uff1a\\u8d85\\u8fc7 32768 "
              "\\u5b57\\u8282\\u4e0a\\u9650\"}");
    EXPECT_TRUE(ctx_->state.partial_entries.empty());

    // Ids differing after their 40th character share an entry; a fifth pending text pushes out
    // the one that waited longest.
    const std::string id40(40, 'i');
    EXPECT_EQ(chunk((id40 + "A").c_str(), "p1", "1", true).status, 200);
    for (const char* other : {"o1", "o2", "o3"}) chunk(other, "p1", "-", true);
    EXPECT_EQ(chunk((id40 + "B").c_str(), "p1", "2", true).status, 200);  // back at the end
    chunk("o4", "p1", "-", true);                                            // o1 goes
    ASSERT_EQ(ctx_->state.partial_entries.size(), 4u);
    EXPECT_EQ(ctx_->state.partial_entries.front().upload_id, "o2");
    fake_.clear_calls();
    chunk((id40 + "C").c_str(), "p9", "3", false);
    chunk("o1", "p1", "late", false);  // starts over with only itself
    EXPECT_EQ(calls(), Calls({{"pane", "send-text", "p1", "--", "123"}, {"pane", "send-text", "p1", "--", "late"}}));

    // An entry whose first chunk is more than a minute old is gone at the next chunk of any upload.
    ctx_->state.partial_entries.push_back(PartialEntry{"old", "p1", {"x"}, unix_time_now() - 61});
    chunk("o9", "p1", "-", true);
    for (const auto& e : ctx_->state.partial_entries) EXPECT_NE(e.upload_id, "old");
}

TEST_F(RelayDispatchTest, TheUploadLimitAndTheBridgesOwnUploads) {
    if (upload_max_mb_env()) GTEST_SKIP() << "VESK_UPLOAD_MAX_MB fixes the limit in this environment";
    EXPECT_EQ(call("/api/upload/limit", Json::parse(R"({"mb": 300})")).text(),
              "400 {\"error\":\"\\u4e0a\\u9650\\u987b\\u662f 1 \\u5230 256 \\u4e4b\\u95f4\\u7684\\u6574\\u6570\\uff08MB\\uff09\"}");
    for (const char* mb : {"257", "0", "-5", "5.0", "\"5\"", "null"}) {
        EXPECT_EQ(call("/api/upload/limit", Json::parse(std::string(R"({"mb": )") + mb + "}")).status, 400) << mb;
    }
    EXPECT_EQ(call("/api/upload/limit", Json::parse(R"({"mb": 256})")).text(),
              R"(200 {"ok":true,"result":{"upload_max_bytes":268435456}})");
    EXPECT_EQ(Json::parse(support::read_file(ctx_->state_store->store.path()))["settings"]["upload_max_mb"], 256);
    EXPECT_EQ(call("/api/state").body["upload_max_bytes"], 268435456);

    // The bridge's store takes chunks of at most 16,384 base64 characters.
    const Json chunk = Json::object({{"upload", "u1"}, {"name", "a.txt"}, {"size", 20000}, {"offset", 0},
                                     {"more", true}, {"data", std::string(16'385, 'A')}});
    EXPECT_EQ(call("/api/upload", chunk).status, 413);

    // Without the state file: the value is checked first, then 503.
    ctx_->state_store.reset();
    EXPECT_EQ(call("/api/upload/limit", Json::parse(R"({"mb": 300})")).status, 400);
    EXPECT_EQ(call("/api/upload/limit", Json::parse(R"({"mb": 10})")).text(),
              R"(503 {"error":"this host keeps no settings"})");
    EXPECT_EQ(call("/api/push/test", Json::array({1})).text(),
              R"(503 {"error":"push registration needs the device list"})");
    // The notification choices then live in the bridge alone.
    const Answered set = call("/api/notify/set", Json::parse(R"({"prefs": {"claude": {"done": false}}})"));
    ASSERT_EQ(set.status, 200) << set.text();
    EXPECT_EQ(*ctx_->state.notify_prefs, set.body["result"]["prefs"]);
    EXPECT_EQ(call("/api/notify/get").body["result"]["prefs"], set.body["result"]["prefs"]);
    EXPECT_EQ(call("/api/notify/get").body["result"]["push"], true);
}

TEST_F(RelayDispatchTest, NotifySetForADeviceGoneIsA403) {
    // The route's own answer, for a device removed after the dispatcher looked.
    ASSERT_TRUE(*remove_device(ctx_->state_store->store, ctx_->device_id));
    const Json body = Json::parse(R"({"prefs": {}})");
    RelayRequest request{*ctx_, ctx_->tavro, "/api/notify/set", body};
    const Answered a = answered(rt_->block_on(relay_notify_set(request)));
    EXPECT_EQ(a.text(), R"(403 {"error":"this device is no longer paired"})");
}

TEST_F(RelayDispatchTest, TheStateAnswer) {
    const Answered with = call("/api/state", Json::array({1}));
    ASSERT_EQ(with.status, 200) << with.text();
    std::vector<std::string> keys;
    for (const auto& [k, v] : with.body.items()) keys.push_back(k);
    EXPECT_EQ(keys, std::vector<std::string>({"sessions", "agents", "tavro", "core", "features", "version",
                                              "upload_max_bytes", "upload_max_fixed"}));
    EXPECT_EQ(with.body["tavro"], FakeTavro::program());
    EXPECT_EQ(json_dumps(with.body["features"], kJsonCompact),
              R"(["upload","agent.new","commands","agent.new.workspace","agent.new.workspace.fresh",)"
              R"("scroll.repeat","pty.close","upload.files","download","hosted-push","upload.video","wait",)"
              R"("upload.limit"])");
    EXPECT_EQ(with.body["version"], "1.9.0");

    ctx_->tavro = TavroLocator();
    const Answered without = call("/api/state");
    EXPECT_EQ(without.body["sessions"], Json::array());
    EXPECT_EQ(without.body["agents"], Json::array());
    EXPECT_EQ(without.body["tavro"], "");
    EXPECT_EQ(call("/api/agents").status, 502);
    EXPECT_EQ(call("/api/tree").status, 502);
}

TEST_F(RelayDispatchTest, ActionsAnnounceOneChangeWhateverTheirOutcome) {
    fake_.script({{"", {{"exit", 1}, {"stderr", "tavro is down"}}}});
    for (const char* path : {"/api/tui/do", "/api/core/do"}) {
        const std::uint64_t before = state_change_counter();
        const Answered a = call(path, Json::parse(R"({"command": "tab.focus", "args": {"tab": "t1"}})"));
        EXPECT_EQ(state_change_counter(), before + 1) << path << " " << a.text();
        EXPECT_EQ(a.status, 200) << a.text();
        EXPECT_EQ(a.body["ok"], false) << a.text();
    }
    // No other route announces one.
    const std::uint64_t before = state_change_counter();
    call("/api/keys", Json::parse(R"({"keys": ["a"], "target": "p1"})"));
    call("/api/tui/state");
    EXPECT_EQ(state_change_counter(), before);
}

TEST_F(RelayDispatchTest, OneFileContextPerBridge) {
    std::vector<std::future<std::shared_ptr<FilesContext>>> made;
    for (int i = 0; i < 8; ++i) {
        made.push_back(std::async(std::launch::async, [&] { return relay_fs_context(*ctx_, ctx_->tavro); }));
    }
    std::set<FilesContext*> seen;
    for (auto& m : made) seen.insert(m.get().get());
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen.begin(), ctx_->state.files.get());
}

TEST_F(RelayDispatchTest, AFileListingAnswersAsTheDirectRoadDoes) {
    const fs::path work = dir_ / "work";
    fs::create_directories(work / "src");
    support::write_file(work / "src" / "a.txt", "hello\n");
    fake_.script({{"api snapshot",
                   {{"json", {{"result", {{"snapshot", {{"panes", Json::array({{{"pane_id", "p1"}, {"cwd", work.string()}}})}}}}}}}}}});
    const Json args = Json::parse(R"({"pane": "p1", "path": "src"})");
    const Answered relayed = call("/api/fs/list", args);
    ASSERT_EQ(relayed.status, 200) << relayed.text();
    auto direct = rt_->block_on(fs_request(std::make_shared<FilesContext>(ctx_->tavro), "/api/fs/list", args));
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(relayed.body, *direct);
    // A path the file requests do not serve, the download among them.
    for (const char* path : {"/api/fs/download", "/api/fs/", "/api/fs/LIST"}) {
        EXPECT_EQ(call(path, args).text(), std::string("502 {\"error\":\"unknown path ") + path + "\"}");
    }
}

}  // namespace
}  // namespace vesk
