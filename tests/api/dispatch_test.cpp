// The /api dispatcher over a real loopback connection, against the fake tavro: route matching
// (exact paths and methods, routes not served yet), argument reading in Python's manner, the
// argument lists tavro gets, the answer bytes, and the failures the router answers (400, 502)
// or that the dispatcher answers itself (500).
#include "api/dispatch.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/routes.h"
#include "fakes/fake_tavro.h"
#include "files/uploadlimit.h"
#include "runtime/runtime.h"
#include "state/devices.h"
#include "state/hostcontext.h"
#include "state/state.h"
#include "support/api_dispatch.h"
#include "support/api_exchange.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using support::ApiExchange;
using testing::FakeTavro;
using Calls = std::vector<std::vector<std::string>>;

Json reply_json(const char* text) { return {{"json", Json::parse(text)}}; }
Json failing(int code, const char* stderr_text) { return {{"exit", code}, {"stderr", stderr_text}}; }

// The socket time as the generation carries it: file-time ticks of 100 ns.
std::string socket_generation(const fs::path& socket) {
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0) return "(no socket)";
    return std::to_string(static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(info.st_mtim.tv_nsec) / 100 * 100);
}

// The last two members of the state answer; a VESK_UPLOAD_MAX_MB in the test's environment
// fixes them for the whole process.
std::string upload_fixed_text() {
    if (auto fixed = upload_max_mb_env())
        return R"("upload_max_bytes": )" + std::to_string(*fixed) + R"(, "upload_max_fixed": true)";
    return R"("upload_max_bytes": 20971520, "upload_max_fixed": false)";
}

class ApiDispatchTest : public support::ApiDispatchFixture {
protected:
    ApiDispatchTest() : ApiDispatchFixture("vesk-apidispatch") {}
};

TEST_F(ApiDispatchTest, UnknownPathsWrongMethodsAndRoutesNotServedYetAreNotHandled) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"GET", "/api/keys"},           {"POST", "/api/state"},       {"GET", "/api/nothing"},
        {"GET", "/api/tree/"},          {"GET", "/API/TREE"},         {"PUT", "/api/tree"},
        {"HEAD", "/api/state"},         {"get", "/api/state"},        {"GET", "/api/devices/revoke"},
        {"POST", "/api/devices"},       {"GET", "/api/fs/list"},      {"GET", "/api/push/register"},
        // Routes whose handlers come with their own subsystems.
        {"GET", "/api/tui/do"},         {"POST", "/api/tui/state"},   {"GET", "/api/upload"},
        {"GET", "/api/core/do"},        {"POST", "/api/core/state"},  {"POST", "/api/tui/history"},
        {"POST", "/api/agent/kinds"},   {"HEAD", "/api/fs/download"}, {"POST", "/api/tui/transcript"},
        {"PUT", "/api/fs/list"},        {"POST", "/api/agent/commands"},
        // A push path its handler declines, and the notification routes by the other method.
        {"POST", "/api/push/other"},    {"POST", "/api/push/"},       {"GET", "/api/notify/set"},
        {"POST", "/api/notify/get"},
    };
    for (const auto& [method, path] : cases) {
        auto ex = support::exchange_api(rt_->executor(), state_, support::api_request(method, path, "{}"), device_);
        EXPECT_TRUE(ex.not_found()) << method << " " << path;
        EXPECT_EQ(ex.bytes, "") << method << " " << path;
    }
    EXPECT_EQ(fake_.calls(), Calls{});
}

TEST_F(ApiDispatchTest, FileRequestsLookUpThePaneFirst) {
    // Without a pane snapshot the lookup's failure is the answer, whatever the path.
    fake_.script({{"api snapshot", {{"exit", 1}, {"stderr", "no server"}}}});
    EXPECT_EQ(tavro_error(post("/api/fs/stat", "{}")), "no server / null");
    const std::string cwd = (temp_.path() / "work").string();
    std::filesystem::create_directories(cwd);
    fake_.script({{"api snapshot",
                   {{"json", {{"result", {{"snapshot", {{"panes", {{{"pane_id", "p1"}, {"cwd", cwd}}}}}}}}}}}}});
    EXPECT_EQ(post("/api/fs/download", R"({"pane": "p1"})").bad_request(), "unknown path /api/fs/download");
    EXPECT_EQ(post("/api/fs/stat", R"({"pane": "p1"})").bad_request(), "unknown path /api/fs/stat");
    EXPECT_EQ(tavro_error(post("/api/fs/read", R"({"pane": "p1", "path": "../x"})")),
              "路径超出了这个窗格的工作目录 / null");
    EXPECT_TRUE(ok_body(post("/api/fs/list", R"({"pane": "p1"})")).starts_with(R"({"ok": true, "result": {"pane": "p1")"));
    const ApiExchange download = get("/api/fs/download?pane=p1&path=nothing");
    EXPECT_TRUE(download.answered());
    EXPECT_EQ(download.status, 404);
}

TEST_F(ApiDispatchTest, TheTableHoldsEveryRouteOnceInItsOrder) {
    std::vector<std::string> order;
    for (const ApiRoute& route : api_route_table()) order.push_back(std::string(route.path));
    EXPECT_EQ(order, (std::vector<std::string>{
                         "/api/tree", "/api/keys", "/api/text", "/api/state", "/api/agents",
                         "/api/pane/text", "/api/pane/read", "/api/focus", "/api/tui/do",
                         "/api/upload", "/api/core/do", "/api/tui/state", "/api/pane/zoom",
                         "/api/core/state", "/api/pane/focus", "/api/tui/history",
                         "/api/agent/kinds", "/api/fs/download", "/api/upload/limit",
                         "/api/tui/transcript", "/api/fs/", "/api/agent/commands", "/api/devices",
                         "/api/push/", "/api/notify/get", "/api/notify/set", "/api/devices/revoke"}));
}

TEST_F(ApiDispatchTest, KeysArgumentsAndArgv) {
    struct Case {
        const char* body;
        Calls argv;
        const char* answer;  // the body of a 200 answer, or "400: text", or "502: message / detail"
    };
    const std::vector<Case> cases = {
        {R"({"target": "p1", "keys": ["Enter", "C-c"]})", {{"pane", "send-keys", "p1", "--", "Enter", "C-c"}},
         R"({"ok": true, "result": {"ok": true}})"},
        {R"({"target": "a1", "keys": ["x", "y"], "agent": true})", {{"agent", "send-keys", "a1", "--", "x", "y"}},
         R"({"ok": true, "result": {"ok": true}})"},
        // A falsy agent types into the pane.
        {R"({"target": "p1", "keys": ["x"], "agent": 0})", {{"pane", "send-keys", "p1", "--", "x"}},
         R"({"ok": true, "result": {"ok": true}})"},
        // Keys that look like options are typed, and every item is Python's str().
        {R"({"target": "p1", "keys": ["--help", 1, true, null, 2.5]})",
         {{"pane", "send-keys", "p1", "--", "--help", "1", "True", "None", "2.5"}},
         R"({"ok": true, "result": {"ok": true}})"},
        // A null target is present: it is the text None.
        {R"({"target": null, "keys": ["x"]})", {{"pane", "send-keys", "None", "--", "x"}},
         R"({"ok": true, "result": {"ok": true}})"},
        {R"({"target": "p1", "keys": "Enter"})", {}, "400: target and keys required"},
        {R"({"keys": ["Enter"]})", {}, "400: target and keys required"},
        {R"({"target": "", "keys": ["Enter"]})", {}, "400: target and keys required"},
        {R"({"target": "p1", "keys": []})", {}, "502: no keys given / null"},
        {R"({"target": "p1"})", {}, "502: no keys given / null"},
        {R"({"target": "p1", "keys": "", "agent": true})", {}, "502: no keys given / null"},
        {R"({"target": "-p1", "keys": ["x"]})", {}, "502: bad target: '-p1' / null"},
        {R"({"target": "p 1", "keys": ["x"], "agent": true})", {}, "502: bad target: 'p 1' / null"},
    };
    for (const Case& c : cases) {
        fake_.clear_calls();
        auto ex = post("/api/keys", c.body);
        const std::string expected = c.answer;
        if (expected.rfind("400: ", 0) == 0) {
            EXPECT_EQ(ex.bad_request(), expected.substr(5)) << c.body;
        } else if (expected.rfind("502: ", 0) == 0) {
            EXPECT_EQ(tavro_error(ex), expected.substr(5)) << c.body;
        } else {
            EXPECT_EQ(ok_body(ex), expected) << c.body;
        }
        EXPECT_EQ(fake_.calls(), c.argv) << c.body;
    }
}

TEST_F(ApiDispatchTest, KeysSendsTheFirstSixteen) {
    Json keys = Json::array();
    for (int i = 0; i < 20; ++i) keys.push_back("k" + std::to_string(i));
    Json body = {{"target", "p1"}, {"keys", keys}};
    auto ex = post("/api/keys", body.dump());
    EXPECT_EQ(ok_body(ex), R"({"ok": true, "result": {"ok": true}})");
    std::vector<std::string> argv = {"pane", "send-keys", "p1", "--"};
    for (int i = 0; i < 16; ++i) argv.push_back("k" + std::to_string(i));
    EXPECT_EQ(fake_.calls(), Calls{argv});
}

TEST_F(ApiDispatchTest, KeysPassesTavroFailuresOn) {
    fake_.script({{"pane send-keys", {{"exit", 1}, {"stderr", R"({"error": {"code": "no_pane", "message": "gone"}})"}}}});
    auto ex = post("/api/keys", R"({"target": "p1", "keys": ["x"]})");
    EXPECT_EQ(tavro_error(ex),
              R"({"error": {"code": "no_pane", "message": "gone"}} / {"error": {"code": "no_pane", "message": "gone"}})");
    EXPECT_EQ(ex.bytes, "");
}

TEST_F(ApiDispatchTest, BadBodiesAreEmptyArgumentObjects) {
    const std::vector<std::string> bodies = {
        "", "[1, 2]", R"({"pane": "p1", "text": "x"} z)", "\xff\xfe{}", "\"text\"", "null",
        std::string(R"({"pane": "p1", "text": "x)") + "\xc3\x28" + R"("})",
        R"({"pane": "p1", "text": "x"})" "\n\t\r ",  // trailing white space is fine
    };
    for (std::size_t i = 0; i + 1 < bodies.size(); ++i) {
        auto ex = post("/api/text", bodies[i]);
        EXPECT_EQ(ex.bad_request(), "pane and text required") << support::hex(bodies[i]);
    }
    EXPECT_EQ(ok_body(post("/api/text", bodies.back())), R"({"ok": true, "result": {"ok": true}})");
    EXPECT_EQ(fake_.calls(), (Calls{{"pane", "send-text", "p1", "--", "x"}}));
}

TEST_F(ApiDispatchTest, TextArguments) {
    struct Case {
        const char* body;
        Calls argv;
    };
    const std::vector<Case> cases = {
        {R"({"pane": "p1", "text": "ls -la\r"})", {{"pane", "send-text", "p1", "--", "ls -la\r"}}},
        {R"({"pane": "p1", "text": null})", {{"pane", "send-text", "p1", "--", "None"}}},
        {R"({"pane": "p1", "text": 5})", {{"pane", "send-text", "p1", "--", "5"}}},
        {R"({"pane": "p1", "text": "--help"})", {{"pane", "send-text", "p1", "--", "--help"}}},
        {R"({"pane": "p1", "text": "\u4f60\u597d"})", {{"pane", "send-text", "p1", "--", "你好"}}},
    };
    for (const Case& c : cases) {
        fake_.clear_calls();
        EXPECT_EQ(ok_body(post("/api/text", c.body)), R"({"ok": true, "result": {"ok": true}})") << c.body;
        EXPECT_EQ(fake_.calls(), c.argv) << c.body;
    }
    fake_.clear_calls();
    EXPECT_EQ(post("/api/text", R"({"pane": "p1", "text": ""})").bad_request(), "pane and text required");
    EXPECT_EQ(post("/api/text", R"({"pane": "", "text": "x"})").bad_request(), "pane and text required");
    EXPECT_EQ(tavro_error(post("/api/text", R"({"pane": "-x", "text": "x"})")), "bad pane: '-x' / null");
    Json long_text = {{"pane", "p1"}, {"text", std::string(32769, 'a')}};
    EXPECT_EQ(tavro_error(post("/api/text", long_text.dump())), "文本过长：32769 字节，上限 32768 字节 / null");
    EXPECT_EQ(fake_.calls(), Calls{});
}

TEST_F(ApiDispatchTest, FocusPrefersATruthyTab) {
    struct Case {
        const char* body;
        Calls argv;
    };
    const std::vector<Case> cases = {
        {R"({"tab": "t1", "workspace": "w1"})", {{"tab", "focus", "t1"}}},
        {R"({"tab": 0, "workspace": "w1"})", {{"workspace", "focus", "w1"}}},
        {R"({"tab": "", "workspace": "w2"})", {{"workspace", "focus", "w2"}}},
        {R"({"tab": 7})", {{"tab", "focus", "7"}}},
    };
    for (const Case& c : cases) {
        fake_.clear_calls();
        EXPECT_EQ(ok_body(post("/api/focus", c.body)), R"({"ok": true, "result": {"ok": true}})") << c.body;
        EXPECT_EQ(fake_.calls(), c.argv) << c.body;
    }
    fake_.clear_calls();
    for (const char* body : {"{}", R"({"tab": null, "workspace": false})", R"({"tab": [], "workspace": {}})"})
        EXPECT_EQ(post("/api/focus", body).bad_request(), "tab or workspace required") << body;
    EXPECT_EQ(tavro_error(post("/api/focus", R"({"tab": [1]})")), "bad tab: '[1]' / null");
    EXPECT_EQ(tavro_error(post("/api/focus", R"({"workspace": "-w"})")), "bad workspace: '-w' / null");
    EXPECT_EQ(fake_.calls(), Calls{});
}

TEST_F(ApiDispatchTest, PaneReadQueryArguments) {
    fake_.script({{"pane read", reply_json(R"({"result": {"text": "line one\nline two"}})")}});
    struct Case {
        const char* target;
        const char* lines;
        const char* source;
    };
    const std::vector<Case> cases = {
        {"/api/pane/read?pane=p1", "40", "recent-unwrapped"},
        {"/api/pane/read?pane=p1&lines=", "40", "recent-unwrapped"},
        {"/api/pane/read?pane=p1&lines=0", "1", "recent-unwrapped"},
        {"/api/pane/read?pane=p1&lines=-7", "1", "recent-unwrapped"},
        {"/api/pane/read?pane=p1&lines=5000", "400", "recent-unwrapped"},
        {"/api/pane/read?pane=p1&lines=99999999999999999999999", "400", "recent-unwrapped"},
        {"/api/pane/read?pane=p1&lines=%2012_0%20", "120", "recent-unwrapped"},
        {"/api/pane/read?pane=p1&lines=7&lines=9", "7", "recent-unwrapped"},
        {"/api/pane/read?pane=p1&source=visible", "40", "visible"},
        {"/api/pane/read?pane=p1&source=recent", "40", "recent"},
        {"/api/pane/read?pane=p1&source=detection", "40", "detection"},
        {"/api/pane/read?pane=p1&source=RECENT", "40", "recent-unwrapped"},
        {"/api/pane/read?pane=p1&source=", "40", "recent-unwrapped"},
    };
    for (const Case& c : cases) {
        fake_.clear_calls();
        EXPECT_EQ(ok_body(get(c.target)), R"({"pane": "p1", "text": "line one\nline two"})") << c.target;
        EXPECT_EQ(fake_.calls(),
                  (Calls{{"pane", "read", "p1", "--source", c.source, "--lines", c.lines, "--format", "text"}}))
            << c.target;
    }
    fake_.clear_calls();
    for (const char* target : {"/api/pane/read", "/api/pane/read?pane=", "/api/pane/read?pane=-1",
                               "/api/pane/read?pane=--help&lines=abc"})
        EXPECT_EQ(get(target).bad_request(), "missing pane") << target;
    EXPECT_EQ(get("/api/pane/read?pane=1&lines=abc").bad_request(),
              "invalid literal for int() with base 10: 'abc'");
    EXPECT_EQ(get("/api/pane/read?pane=1&lines=4.5").bad_request(),
              "invalid literal for int() with base 10: '4.5'");
    EXPECT_EQ(tavro_error(get("/api/pane/read?pane=p%201")), "bad pane: 'p 1' / null");
    EXPECT_EQ(fake_.calls(), Calls{});
}

TEST_F(ApiDispatchTest, PaneTextReadsTheNamedOrTheFocusedPane) {
    fake_.script({{"pane read", reply_json(R"({"text": "see https://example.com/a now"})")},
                  {"api snapshot", reply_json(R"({"result": {"snapshot": {"focused_pane_id": "p7"}}})")}});
    const char* answer =
        R"({"ok": true, "result": {"pane": "%s", "text": "see https://example.com/a now", "links": ["https://example.com/a"], "truncated": false}})";
    char expected[512];
    std::snprintf(expected, sizeof expected, answer, "p1");
    EXPECT_EQ(ok_body(post("/api/pane/text", R"({"pane": "p1"})")), expected);
    EXPECT_EQ(fake_.calls(),
              (Calls{{"pane", "read", "p1", "--source", "recent-unwrapped", "--lines", "400", "--format", "text"}}));
    for (const char* body : {"{}", R"({"pane": 0})", R"({"pane": ""})", R"({"pane": null})"}) {
        fake_.clear_calls();
        std::snprintf(expected, sizeof expected, answer, "p7");
        EXPECT_EQ(ok_body(post("/api/pane/text", body)), expected) << body;
        EXPECT_EQ(fake_.calls(), (Calls{{"api", "snapshot"},
                                        {"pane", "read", "p7", "--source", "recent-unwrapped", "--lines",
                                         "400", "--format", "text"}}))
            << body;
    }
    fake_.clear_calls();
    // A truthy non-text pane is its Python str(), checked as an id.
    EXPECT_EQ(tavro_error(post("/api/pane/text", R"({"pane": [1]})")), "bad pane: '[1]' / null");
    EXPECT_EQ(fake_.calls(), Calls{});
}

TEST_F(ApiDispatchTest, PaneZoomAndFocus) {
    struct Case {
        const char* path;
        const char* body;
        Calls argv;
        const char* failure;  // "" when answered
    };
    const std::vector<Case> cases = {
        {"/api/pane/zoom", "{}", {{"pane", "zoom", "--toggle"}}, ""},
        {"/api/pane/zoom", R"({"mode": "on", "pane": "p2"})", {{"pane", "zoom", "--pane", "p2", "--on"}}, ""},
        {"/api/pane/zoom", R"({"mode": "off", "pane": 0})", {{"pane", "zoom", "--off"}}, ""},
        {"/api/pane/zoom", R"({"mode": null})", {}, "bad zoom mode: None / null"},
        {"/api/pane/zoom", R"({"mode": "Toggle"})", {}, "bad zoom mode: Toggle / null"},
        {"/api/pane/zoom", R"({"mode": "on", "pane": "-p"})", {}, "bad pane: '-p' / null"},
        {"/api/pane/focus", R"({"direction": "left"})", {{"pane", "focus", "--direction", "left"}}, ""},
        {"/api/pane/focus", "{}", {}, "bad direction:  / null"},
        {"/api/pane/focus", R"({"direction": "Up"})", {}, "bad direction: Up / null"},
    };
    for (const Case& c : cases) {
        fake_.clear_calls();
        auto ex = post(c.path, c.body);
        if (*c.failure) {
            EXPECT_EQ(tavro_error(ex), c.failure) << c.path << " " << c.body;
        } else {
            EXPECT_EQ(ok_body(ex), R"({"ok": true, "result": {"ok": true}})") << c.path << " " << c.body;
        }
        EXPECT_EQ(fake_.calls(), c.argv) << c.path << " " << c.body;
    }
}

TEST_F(ApiDispatchTest, TreeAnswersTheTreeOrEmptyListsWithoutTavro) {
    fake_.script({{"workspace list", reply_json(R"({"result": {"workspaces": [{"workspace_id": "w1", "label": "One"}]}})")}});
    EXPECT_EQ(ok_body(get("/api/tree")),
              R"({"workspaces": [{"workspace_id": "w1", "label": "One", "number": null, "focused": false, "agent_status": null, "tabs": []}], "agents": []})");
    EXPECT_EQ(fake_.calls(), (Calls{{"workspace", "list"},
                                    {"agent", "list"},
                                    {"tab", "list", "--workspace", "w1"},
                                    {"pane", "list", "--workspace", "w1"}}));

    fake_.script({{"workspace list", failing(3, "tavro is not running")}});
    EXPECT_EQ(tavro_error(get("/api/tree")), "tavro is not running / null");

    fake_.clear_calls();
    use_tavro(std::nullopt);
    EXPECT_EQ(ok_body(get("/api/tree")), R"({"workspaces": [], "agents": []})");
    EXPECT_EQ(ok_body(get("/api/agents")), R"({"agents": []})");
    // Without tavro the tavro-backed actions fail as a tavro call does.
    EXPECT_EQ(tavro_error(post("/api/keys", R"({"target": "p1", "keys": ["x"]})")), "tavro binary not found / null");
    EXPECT_EQ(fake_.calls(), Calls{});
}

TEST_F(ApiDispatchTest, AgentsCarryTheirGeneration) {
    const fs::path socket = temp_.path() / "home" / "cfg" / "tavro" / "tavro.sock";
    fs::create_directories(socket.parent_path());
    support::write_file(socket, "");
    fake_.script({{"agent list", reply_json(R"({"result": {"agents": [{"pane_id": "p1", "agent": "claude"}, "odd", {"pane_id": "p2", "tavro_generation": "old", "x": 1}]}})")}});
    const std::string generation = socket_generation(socket);
    EXPECT_EQ(ok_body(get("/api/agents")),
              R"({"agents": [{"pane_id": "p1", "agent": "claude", "tavro_generation": ")" + generation +
                  R"("}, "odd", {"pane_id": "p2", "tavro_generation": ")" + generation + R"(", "x": 1}]})");
    EXPECT_EQ(fake_.calls(), (Calls{{"agent", "list"}}));

    // Without a socket file the generation is 0 and none is written; panes already answered
    // under a newer generation keep that answer (the list never steps back).
    fs::remove(socket);
    fake_.clear_calls();
    fake_.script({{"agent list", reply_json(R"({"result": {"agents": [{"pane_id": "p3", "agent": "claude"}, "odd", {"pane_id": "p4", "tavro_generation": "old", "x": 1}, {"pane_id": "p1", "agent": "codex"}]}})")}});
    EXPECT_EQ(ok_body(get("/api/agents")),
              R"({"agents": [{"pane_id": "p3", "agent": "claude"}, "odd", {"pane_id": "p4", "tavro_generation": "old", "x": 1}, {"pane_id": "p1", "agent": "claude", "tavro_generation": ")" +
                  generation + R"("}]})");
    EXPECT_EQ(fake_.calls(), (Calls{{"agent", "list"}}));

    fake_.script({{"agent list", failing(1, R"({"error": {"code": "down", "message": "no server"}})")}});
    EXPECT_EQ(tavro_error(get("/api/agents")),
              R"({"error": {"code": "down", "message": "no server"}} / {"error": {"code": "down", "message": "no server"}})");
}

TEST_F(ApiDispatchTest, AgentsReadAgainWhileTavroRestarts) {
    const fs::path socket = temp_.path() / "home" / "cfg" / "tavro" / "tavro.sock";
    // Every listing re-creates the socket: three checked readings, then one unchecked.
    Json touching = {{"json", Json::parse(R"({"agents": [{"pane_id": "p1"}]})")}, {"touch_socket", true}};
    fake_.script({{"agent list", touching}}, {{"socket", socket.string()}});
    auto ex = get("/api/agents");
    const std::string body = ok_body(ex);
    EXPECT_EQ(fake_.calls(), (Calls{{"agent", "list"}, {"agent", "list"}, {"agent", "list"}, {"agent", "list"}}));
    // The last list goes out with the generation read just before it (the third list's
    // touch), not the one its own run left behind.
    const std::string now = socket_generation(socket);
    EXPECT_NE(body.find(R"("tavro_generation": ")"), std::string::npos) << body;
    EXPECT_EQ(body.find(now), std::string::npos) << body;

    // A stable socket: one listing.
    fake_.clear_calls();
    fake_.script({{"agent list", reply_json(R"({"agents": [{"pane_id": "p1"}]})")}}, {{"socket", socket.string()}});
    ok_body(get("/api/agents"));
    EXPECT_EQ(fake_.calls(), (Calls{{"agent", "list"}}));
}

TEST_F(ApiDispatchTest, StateAnswersOverTheConnection) {
    ::setenv("COMPUTERNAME", "HOSTX", 1);
    ::setenv("USER", "", 1);
    ::setenv("LOGNAME", "bob", 1);
    ::unsetenv("VESK_CORE_PATH");
    support::put_bin_first_on_path(temp_.path());
    fake_.script({{"session list", failing(1, "cannot reach tavro")}});
    const std::string upload_fixed = upload_fixed_text();
    EXPECT_EQ(ok_body(get("/api/state")),
              R"({"host": "HOSTX", "user": "bob", "tavro": ")" + FakeTavro::program() +
                  R"(", "core": "", "tavro_error": "cannot reach tavro", "sessions": [], "agents": [], )"
                  R"("device": {"id": "dev1", "name": "phone"}, "terminals": 0, "tls": false, "features": )"
                  R"(["upload", "agent.new", "commands", "agent.new.workspace", "agent.new.workspace.fresh", )"
                  R"("scroll.repeat", "pty.close", "upload.files", "download", "hosted-push", "upload.video", )"
                  R"("wait", "upload.limit"], "version": "1.9.0", )" + upload_fixed + "}");
    EXPECT_EQ(fake_.calls(), (Calls{{"session", "list", "--json"}}));
}

TEST_F(ApiDispatchTest, DevicesListAndRevoke) {
    StateStore& store = store_->store;
    std::vector<std::string> ids;
    for (const char* name : {"first", "second"}) {
        auto pairing = create_pairing(store, 300, "test");
        ASSERT_TRUE(pairing.ok());
        auto redeemed = redeem_pairing(store, pairing->code, name);
        ASSERT_TRUE(redeemed.ok() && redeemed->has_value());
        ids.push_back((*redeemed)->device["id"].get<std::string>());
    }
    device_ = {{"id", ids[0]}, {"name", "first"}};
    const Json listed = Json::parse(ok_body(get("/api/devices")));
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed["devices"].size(), 2u);
    for (const Json& device : listed["devices"]) {
        EXPECT_FALSE(device.contains("hash")) << device.dump();
        EXPECT_TRUE(device.contains("id"));
    }
    EXPECT_EQ(listed["devices"][1]["name"], "second");

    EXPECT_EQ(post("/api/devices/revoke", Json({{"id", ids[0]}}).dump()).bad_request(), "cannot revoke self");
    EXPECT_EQ(ok_body(post("/api/devices/revoke", R"({"id": "nobody"})")), R"({"ok": false})");
    EXPECT_EQ(ok_body(post("/api/devices/revoke", "{}")), R"({"ok": false})");
    EXPECT_EQ(ok_body(post("/api/devices/revoke", Json({{"id", ids[1]}}).dump())), R"({"ok": true})");
    const Json after = Json::parse(ok_body(get("/api/devices")));
    ASSERT_EQ(after["devices"].size(), 1u);
    EXPECT_EQ(after["devices"][0]["id"], ids[0]);

    // Only a JSON text equal to the caller's id is the caller: a numeric id is not.
    device_ = {{"id", 5}};
    EXPECT_EQ(ok_body(post("/api/devices/revoke", R"({"id": 5})")), R"({"ok": false})");
    device_ = Json::object();
    EXPECT_EQ(ok_body(post("/api/devices/revoke", R"({"id": null})")), R"({"ok": false})");
}

TEST_F(ApiDispatchTest, StateStoreFailuresAreAnsweredWith500) {
    // A state file that is a folder cannot be used: the phone gets the store's error text.
    const fs::path file = temp_.path() / "state" / "state.json";
    fs::remove(file);
    fs::create_directories(file);
    for (auto [method, target, body] : {std::tuple{"GET", "/api/devices", ""},
                                        std::tuple{"POST", "/api/devices/revoke", R"({"id": "x"})"},
                                        std::tuple{"POST", "/api/upload/limit", R"({"mb": 8})"}}) {
        auto ex = support::exchange_api(rt_->executor(), state_, support::api_request(method, target, body), device_);
        EXPECT_TRUE(ex.answered()) << target;
        EXPECT_EQ(ex.status, 500) << target;
        const Json answer = Json::parse(ex.body);
        ASSERT_EQ(answer.size(), 1u) << ex.body;
        const std::string text = answer["error"].get<std::string>();
        EXPECT_EQ(text.rfind("StateError('", 0), 0u) << text;
        EXPECT_NE(text.find(file.string() + " is unreadable"), std::string::npos) << text;
    }
}

TEST_F(ApiDispatchTest, UploadLimitIsStoredAndAnswered) {
    if (upload_max_mb_env()) GTEST_SKIP() << "VESK_UPLOAD_MAX_MB fixes the limit for this process";
    EXPECT_EQ(ok_body(post("/api/upload/limit", R"({"mb": 256})")), R"({"ok": true, "result": {"upload_max_bytes": 268435456}})");
    EXPECT_EQ(ok_body(post("/api/upload/limit", R"({"mb": 1})")), R"({"ok": true, "result": {"upload_max_bytes": 1048576}})");
    const Json stored = Json::parse(support::read_file(temp_.path() / "state" / "state.json"));
    EXPECT_EQ(stored["settings"]["upload_max_mb"], 1);
    for (const char* body : {R"({"mb": "8"})", R"({"mb": 5.0})", R"({"mb": 0})", R"({"mb": 257})",
                             R"({"mb": -3})", R"({"mb": true})", "{}", R"({"mb": [8]})"}) {
        auto ex = post("/api/upload/limit", body);
        EXPECT_EQ(ex.status, 400) << body;
        EXPECT_EQ(ex.body, R"({"error": "\u4e0a\u9650\u987b\u662f 1 \u5230 256 \u4e4b\u95f4\u7684\u6574\u6570\uff08MB\uff09"})") << body;
    }
    EXPECT_EQ(Json::parse(support::read_file(temp_.path() / "state" / "state.json"))["settings"]["upload_max_mb"], 1);
}

TEST_F(ApiDispatchTest, UploadsAndAgentCommandsAreAnswered) {
    support::ScopedEnv cache("XDG_CACHE_HOME", (temp_.path() / "cache").string());
    EXPECT_EQ(ok_body(post("/api/upload", R"({"upload": "u", "cancel": true})")), R"({"ok": true, "cancelled": true})");
    const ApiExchange missing = post("/api/upload", R"({"upload": "u", "offset": 3, "size": 9, "more": true, "data": ""})");
    EXPECT_TRUE(missing.answered());
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(Json::parse(missing.body), Json::parse(R"({"error": "上传已过期或不存在，请重新上传"})"));
    const std::string done = ok_body(post("/api/upload", R"({"upload": "u", "offset": 0, "size": 2, "more": false, "data": "b2s="})"));
    EXPECT_EQ(Json::parse(done)["bytes"], 2);
    // No tavro call for an empty pane; the phone's agent is not one that is known.
    EXPECT_EQ(ok_body(get("/api/agent/commands?agent=gemini")), R"({"ok": true, "result": {"agent": "", "commands": []}})");
    EXPECT_EQ(fake_.calls(), Calls{});
}

TEST_F(ApiDispatchTest, NotificationRoutesOfADeviceThatIsGone) {
    // device_ ("dev1") is not in the state file: it was revoked while its request ran.
    for (const char* target : {"/api/notify/set", "/api/push/unregister"}) {
        auto ex = post(target, R"({"prefs": {"done": {"claude": false}}})");
        EXPECT_EQ(ex.status, 403) << target;
        EXPECT_EQ(ex.body, R"({"error": "this device is no longer paired"})") << target;
    }
    const Json got = Json::parse(ok_body(get("/api/notify/get")));
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["result"]["prefs"].dump(), R"({"blocked":{},"done":{}})");
    EXPECT_TRUE(got["result"]["agents"].is_array());
    EXPECT_EQ(got["result"]["push"], true);
    std::vector<std::string> keys;
    for (auto it = got["result"].begin(); it != got["result"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"prefs", "agents", "push"}));
}

}  // namespace
}  // namespace vesk
