// The router over a real loopback connection and a real state file: static files of the
// embedded client, pairing with its rate limit, and the authenticated API road.
#include "server/router.h"

#include <asio/co_spawn.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "state/devices.h"
#include "state/state.h"
#include "state/tokens.h"
#include "support/loopback_stream.h"
#include "support/runtime.h"
#include "support/server_state.h"
#include "support/strings.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const fs::path kWebDir = fs::path(VESK_SOURCE_DIR) / "web";

HttpRequest make_request(std::string method, std::string path, HeaderList headers = {},
                         std::string body = {}) {
    HttpRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.target = request.path;
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

struct Routed {
    RouteOutcome outcome;
    std::optional<support::HttpAnswerSeen> answer;
    std::string after;  // bytes after the first answer, up to the close
};

class Router : public support::ServerStateTest {
protected:
    Router() : ServerStateTest("vesk-router") {}

    // Routes one request on a fresh connection and reads what was sent, up to the close.
    Routed route(const ServerStatePtr& state, const HttpRequest& request) {
        support::LoopbackStream link(rt_->executor());
        auto pending = link.start(route_request(state, request, link.server()));
        Routed routed;
        routed.outcome = pending.get();
        link.close_server();
        if (routed.outcome.kind == RouteOutcome::Kind::carry_on) {
            routed.answer = support::read_http_answer(link, request.method == "HEAD");
        }
        routed.after = link.client_read_to_end();
        return routed;
    }
    Routed route(const HttpRequest& request) { return route(plain_, request); }

    // A device stored the way pairing stores one, as another process would.
    void add_device(std::string_view id, std::string_view token) {
        StateStore other(state_path());
        ASSERT_TRUE(reload_state(other).ok());
        Json record = Json::object();
        record["id"] = std::string(id);
        record["name"] = "phone";
        record["hash"] = sha256_hex(token);
        record["created"] = unix_now();
        record["expires"] = unix_now() + 100000;
        record["last_seen"] = unix_now();
        state_list_mut(other, "devices").push_back(record);
        ASSERT_TRUE(save_state(other).ok());
    }
    // A pending pairing with a known code and short code.
    void add_pairing(std::string_view code, std::string_view short_code = "98765432") {
        StateStore other(state_path());
        ASSERT_TRUE(reload_state(other).ok());
        Json record = Json::object();
        record["hash"] = sha256_hex(code);
        record["short_hash"] = sha256_hex(short_code);
        record["expires"] = unix_now() + 300;
        state_list_mut(other, "pairings").push_back(record);
        ASSERT_TRUE(save_state(other).ok());
    }
    Json file_json() const { return Json::parse(support::read_file(state_path())); }

    static Json body_json(const Routed& routed) {
        EXPECT_TRUE(routed.answer);
        return routed.answer ? Json::parse(routed.answer->body) : Json();
    }
    static std::string status_line(const Routed& routed) {
        return routed.answer ? routed.answer->status_line : "<no answer>";
    }
};

TEST_F(Router, StaticFiles) {
    const struct {
        const char* method;
        const char* path;
        const char* file;  // below web/
        const char* type;
        const char* cache;
    } cases[] = {
        {"GET", "/", "index.html", "text/html; charset=utf-8", "no-store"},
        {"GET", "/p", "index.html", "text/html; charset=utf-8", "no-store"},
        {"GET", "/pair", "index.html", "text/html; charset=utf-8", "no-store"},
        {"GET", "/index.html", "index.html", "text/html; charset=utf-8", "no-store"},
        {"GET", "//index.html", "index.html", "text/html; charset=utf-8", "no-store"},
        {"GET", "/sw.js", "sw.js", "text/javascript; charset=utf-8", "no-store"},
        // The cache rule reads the name before normalisation.
        {"GET", "/./sw.js", "sw.js", "text/javascript; charset=utf-8", "public, max-age=3600"},
        {"GET", "/vendor/../index.html", "index.html", "text/html; charset=utf-8",
         "public, max-age=3600"},
        {"GET", "/app.js", "app.js", "text/javascript; charset=utf-8", "public, max-age=3600"},
        {"GET", "//app.js", "app.js", "text/javascript; charset=utf-8", "public, max-age=3600"},
        {"GET", "/style.css", "style.css", "text/css; charset=utf-8", "public, max-age=3600"},
        {"GET", "/icon-180.png", "icon-180.png", "image/png", "public, max-age=3600"},
        {"GET", "/manifest.webmanifest", "manifest.webmanifest",
         "application/manifest+json; charset=utf-8", "public, max-age=3600"},
        {"GET", "/vendor/xterm.js", "vendor/xterm.js", "text/javascript; charset=utf-8",
         "public, max-age=3600"},
        {"GET", "/vendor\\xterm.css", "vendor/xterm.css", "text/css; charset=utf-8",
         "public, max-age=3600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Routed routed = route(make_request(c.method, c.path));
        ASSERT_EQ(routed.outcome.kind, RouteOutcome::Kind::carry_on);
        EXPECT_TRUE(routed.outcome.keep_alive);
        ASSERT_TRUE(routed.answer);
        EXPECT_EQ(routed.answer->status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(routed.answer->header("Content-Type"), c.type);
        EXPECT_EQ(routed.answer->header("Cache-Control"), c.cache);
        EXPECT_TRUE(routed.answer->body == support::read_file(kWebDir / c.file));
        EXPECT_EQ(routed.after, "");
    }
}

// HEAD: the head a GET gets, its Content-Length included, and not one byte of body.
TEST_F(Router, HeadAnswersLikeGetWithoutBody) {
    for (const char* path : {"/app.js", "/", "/vendor/xterm.js"}) {
        SCOPED_TRACE(path);
        const Routed get = route(make_request("GET", path));
        const Routed head = route(make_request("HEAD", path));
        ASSERT_TRUE(get.answer && head.answer);
        EXPECT_EQ(head.answer->status_line, "HTTP/1.1 200 OK");
        ASSERT_EQ(head.answer->headers.size(), get.answer->headers.size());
        for (std::size_t i = 0; i < get.answer->headers.size(); ++i) {
            if (get.answer->headers[i].first == "Date") continue;
            EXPECT_EQ(head.answer->headers[i], get.answer->headers[i]);
        }
        EXPECT_EQ(head.answer->header("Content-Length"), std::to_string(get.answer->body.size()));
        EXPECT_EQ(head.after, "");
    }
}

TEST_F(Router, StaticRefusals) {
    const struct {
        const char* method;
        std::string path;
        const char* status_line;
        const char* body;
    } cases[] = {
        {"PUT", "/", "HTTP/1.1 405 Method Not Allowed", "method not allowed"},
        {"POST", "/", "HTTP/1.1 405 Method Not Allowed", "method not allowed"},
        {"get", "/", "HTTP/1.1 405 Method Not Allowed", "method not allowed"},
        {"DELETE", "/nothing", "HTTP/1.1 405 Method Not Allowed", "method not allowed"},
        {"GET", "/../index.html", "HTTP/1.1 403 Forbidden", "forbidden"},
        {"GET", "/..\\index.html", "HTTP/1.1 403 Forbidden", "forbidden"},
        {"GET", "/vendor/../../etc/passwd", "HTTP/1.1 403 Forbidden", "forbidden"},
        {"GET", "\\..\\..\\x", "HTTP/1.1 403 Forbidden", "forbidden"},
        {"GET", "/vendor", "HTTP/1.1 404 Not Found", "not found"},
        {"GET", "/vendor/", "HTTP/1.1 404 Not Found", "not found"},
        {"GET", "/vendor/..", "HTTP/1.1 404 Not Found", "not found"},
        {"GET", "/.", "HTTP/1.1 404 Not Found", "not found"},
        {"GET", "//", "HTTP/1.1 404 Not Found", "not found"},
        {"GET", "/nope.js", "HTTP/1.1 404 Not Found", "not found"},
        {"GET", "/ws", "HTTP/1.1 404 Not Found", "not found"},
        {"GET", "/api", "HTTP/1.1 404 Not Found", "not found"},
        {"GET", "/INDEX.HTML", "HTTP/1.1 404 Not Found", "not found"},
        {"GET", std::string("/index.html\0", 12), "HTTP/1.1 404 Not Found", "not found"},
        {"HEAD", "/nope.js", "HTTP/1.1 404 Not Found", "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + std::string(" ") + c.path);
        const Routed routed = route(make_request(c.method, c.path));
        ASSERT_EQ(routed.outcome.kind, RouteOutcome::Kind::carry_on);
        ASSERT_TRUE(routed.answer);
        EXPECT_EQ(routed.answer->status_line, c.status_line);
        EXPECT_EQ(routed.answer->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(routed.answer->header("Cache-Control"), "no-store");
        if (std::string_view(c.method) != "HEAD") {
            EXPECT_EQ(routed.answer->body, c.body);
        }
        // HEAD: the length of the text, and no byte of it.
        EXPECT_EQ(routed.answer->header("Content-Length"), std::to_string(std::strlen(c.body)));
        EXPECT_EQ(routed.after, "");
    }
}

TEST_F(Router, PairingRedeemsACode) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        const std::string code = tls ? "code-for-tls" : "code-for-plain";
        add_pairing(code);
        testing::internal::CaptureStdout();
        const Routed routed = route(tls ? tls_ : plain_,
                                    make_request("POST", "/api/pair", {},
                                                 "{\"code\": \"" + code +
                                                     "\", \"name\": \"my\\u001b[31m phone\"}"));
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(routed.outcome.kind, RouteOutcome::Kind::carry_on);
        EXPECT_EQ(status_line(routed), "HTTP/1.1 200 OK");
        const Json answer = body_json(routed);
        ASSERT_TRUE(answer.is_object());
        ASSERT_EQ(answer.size(), 3u);
        EXPECT_EQ(answer.begin().key(), "ok");
        EXPECT_EQ(answer["ok"], true);
        const std::string token = answer["token"].get<std::string>();
        const std::string id = answer["device"].get<std::string>();

        // The cookie, the last header.
        ASSERT_TRUE(routed.answer);
        EXPECT_EQ(routed.answer->headers.back().first, "Set-Cookie");
        EXPECT_EQ(routed.answer->headers.back().second,
                  "vesk_token=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000" +
                      (tls ? "; Secure" : ""));
        // The name as sent, its escape character neutralised in the log line.
        EXPECT_EQ(log, "paired device " + id + " (my\xEF\xBF\xBD[31m phone)\n");

        // The stored device answers to the token; the pairing is used up.
        bool found = false;
        const Json stored = file_json();
        for (const Json& device : stored["devices"]) {
            if (device["id"] == id) {
                found = true;
                EXPECT_EQ(device["hash"], sha256_hex(token));
                EXPECT_EQ(device["name"], "my\x1b[31m phone");
            }
        }
        EXPECT_TRUE(found);
        EXPECT_TRUE(file_json()["pairings"].empty());
    }
}

TEST_F(Router, PairingInputs) {
    add_pairing("the-code", "12345678");
    const struct {
        std::string body;
        const char* status_line;
        const char* error;  // nullptr: paired
    } cases[] = {
        {"", "HTTP/1.1 400 Bad Request", "missing code"},
        {"{}", "HTTP/1.1 400 Bad Request", "missing code"},
        {"not json", "HTTP/1.1 400 Bad Request", "missing code"},
        {"[\"the-code\"]", "HTTP/1.1 400 Bad Request", "missing code"},
        {"{\"code\": \"\"}", "HTTP/1.1 400 Bad Request", "missing code"},
        {"{\"code\": \"the-code\", \"x\": \"\xff\"}", "HTTP/1.1 400 Bad Request", "missing code"},
        {"{\"code\": null}", "HTTP/1.1 401 Unauthorized", "invalid or expired code"},
        {"{\"code\": \"wrong\"}", "HTTP/1.1 401 Unauthorized", "invalid or expired code"},
        {"{\"code\": 12345670}", "HTTP/1.1 401 Unauthorized", "invalid or expired code"},
        // A number offers its decimal text: here the short code. An empty name gives "phone".
        {"{\"code\": 12345678, \"name\": \"\"}", "HTTP/1.1 200 OK", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        testing::internal::CaptureStdout();
        const Routed routed = route(make_request("POST", "/api/pair", {}, c.body));
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(routed.outcome.kind, RouteOutcome::Kind::carry_on);
        EXPECT_EQ(status_line(routed), c.status_line);
        ASSERT_TRUE(routed.answer);
        EXPECT_EQ(routed.answer->header("Content-Type"), "application/json; charset=utf-8");
        if (c.error != nullptr) {
            EXPECT_EQ(routed.answer->body, "{\"error\": \"" + std::string(c.error) + "\"}");
            EXPECT_EQ(log, "");
        } else {
            const Json answer = body_json(routed);
            const Json devices = file_json()["devices"];
            ASSERT_EQ(devices.size(), 1u);
            EXPECT_EQ(devices[0]["name"], "phone");
            EXPECT_EQ(log, "paired device " + answer["device"].get<std::string>() + " (phone)\n");
        }
        // Ten attempts in a minute at most: start each case with a fresh window.
        std::lock_guard<std::mutex> lock(plain_->pair_attempts_mutex);
        plain_->pair_attempts.clear();
    }
}

TEST_F(Router, PairingRateLimit) {
    add_pairing("late-code");
    for (int i = 0; i < 10; ++i) {
        const Routed routed = route(make_request("POST", "/api/pair", {}, "{}"));
        EXPECT_EQ(status_line(routed), "HTTP/1.1 400 Bad Request") << i;
    }
    // The eleventh within the window is refused whatever its code, and not recorded.
    for (int i = 0; i < 2; ++i) {
        const Routed routed =
            route(make_request("POST", "/api/pair", {}, "{\"code\": \"late-code\"}"));
        EXPECT_EQ(status_line(routed), "HTTP/1.1 429 Too Many Requests");
        ASSERT_TRUE(routed.answer);
        EXPECT_EQ(routed.answer->body, "{\"error\": \"too many attempts\"}");
    }
    {
        std::lock_guard<std::mutex> lock(plain_->pair_attempts_mutex);
        EXPECT_EQ(plain_->pair_attempts.size(), 10u);
        // The oldest attempt now a full window old: one place is free again.
        plain_->pair_attempts.front() -= kPairRateWindow;
    }
    testing::internal::CaptureStdout();
    const Routed routed = route(make_request("POST", "/api/pair", {}, "{\"code\": \"late-code\"}"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status_line(routed), "HTTP/1.1 200 OK");
    const Routed next = route(make_request("POST", "/api/pair", {}, "{}"));
    EXPECT_EQ(status_line(next), "HTTP/1.1 429 Too Many Requests");
    // The window is one for the whole gateway: another server state has its own.
    EXPECT_EQ(status_line(route(tls_, make_request("POST", "/api/pair", {}, "{}"))),
              "HTTP/1.1 400 Bad Request");
}

TEST_F(Router, ApiRoad) {
    add_device("dev1", "good-token");
    const HeaderList bearer = {{"authorization", "Bearer good-token"}, {"host", "h:8443"}};
    const struct {
        const char* method;
        const char* path;
        HeaderList headers;
        const char* status_line;
        const char* body;
    } cases[] = {
        {"GET", "/api/no-such-route", bearer, "HTTP/1.1 404 Not Found", "{\"error\": \"not found\"}"},
        {"GET", "/api/no-such-route", {}, "HTTP/1.1 401 Unauthorized", "{\"error\": \"unauthorized\"}"},
        {"GET", "/api/pair", {}, "HTTP/1.1 401 Unauthorized", "{\"error\": \"unauthorized\"}"},
        {"PUT", "/api/pair", {}, "HTTP/1.1 401 Unauthorized", "{\"error\": \"unauthorized\"}"},
        {"GET", "/api/x", {{"authorization", "Bearer bad"}}, "HTTP/1.1 401 Unauthorized",
         "{\"error\": \"unauthorized\"}"},
        {"GET", "/api/x",
         {{"authorization", "Bearer good-token"}, {"host", "h:8443"}, {"origin", "https://evil:8443"}},
         "HTTP/1.1 403 Forbidden", "{\"error\": \"bad origin\"}"},
        // Authentication comes first: no token and a foreign origin is 401.
        {"GET", "/api/x", {{"host", "h:8443"}, {"origin", "https://evil:8443"}},
         "HTTP/1.1 401 Unauthorized", "{\"error\": \"unauthorized\"}"},
        {"GET", "/api/no-such-route",
         {{"cookie", "vesk_token=good-token"}, {"host", "h:8443"}, {"origin", "https://h:8443"}},
         "HTTP/1.1 404 Not Found", "{\"error\": \"not found\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Routed routed = route(make_request(c.method, c.path, c.headers));
        ASSERT_EQ(routed.outcome.kind, RouteOutcome::Kind::carry_on);
        EXPECT_TRUE(routed.outcome.keep_alive);
        EXPECT_EQ(status_line(routed), c.status_line);
        ASSERT_TRUE(routed.answer);
        EXPECT_EQ(routed.answer->body, c.body);
        EXPECT_EQ(routed.answer->header("Cache-Control"), "no-store");
    }
}

// The router's own API answers to HEAD keep their length and send no body either.
TEST_F(Router, ApiAnswersToHeadHaveNoBody) {
    add_device("dev1", "good-token");
    const struct {
        HeaderList headers;
        const char* status_line;
        const char* body;
    } cases[] = {
        {{}, "HTTP/1.1 401 Unauthorized", "{\"error\": \"unauthorized\"}"},
        {{{"authorization", "Bearer good-token"}, {"host", "h"}, {"origin", "https://evil"}},
         "HTTP/1.1 403 Forbidden", "{\"error\": \"bad origin\"}"},
        {{{"authorization", "Bearer good-token"}}, "HTTP/1.1 404 Not Found",
         "{\"error\": \"not found\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status_line);
        const Routed routed = route(make_request("HEAD", "/api/no-such-route", c.headers));
        ASSERT_EQ(routed.outcome.kind, RouteOutcome::Kind::carry_on);
        EXPECT_EQ(status_line(routed), c.status_line);
        ASSERT_TRUE(routed.answer);
        EXPECT_EQ(routed.answer->header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(routed.answer->header("Content-Length"), std::to_string(std::strlen(c.body)));
        EXPECT_EQ(routed.after, "");
    }
}

// A state file that cannot be read ends the request without an answer, on both roads that
// read it.
TEST_F(Router, StoreFailureIsAnErrorWithoutAnswer) {
    support::write_file(state_path(), "{\"devices\": [");
    const HttpRequest requests[] = {
        make_request("GET", "/api/x", {{"authorization", "Bearer some-token"}}),
        make_request("POST", "/api/pair", {}, "{\"code\": \"some-code\"}"),
    };
    for (const HttpRequest& request : requests) {
        SCOPED_TRACE(request.path);
        const Routed routed = route(request);
        ASSERT_EQ(routed.outcome.kind, RouteOutcome::Kind::error);
        EXPECT_EQ(routed.outcome.error.rfind("StateError('", 0), 0u) << routed.outcome.error;
        EXPECT_NE(routed.outcome.error.find("is unreadable"), std::string::npos);
        EXPECT_EQ(routed.after, "");
    }
}

TEST_F(Router, FailedWriteIsClosed) {
    add_device("dev1", "good-token");
    support::LoopbackStream link(rt_->executor());
    auto task = [](ServerStatePtr state, ByteStream& stream) -> awaitable<std::vector<int>> {
        stream.close();
        std::vector<int> kinds;
        const HttpRequest requests[] = {
            make_request("GET", "/"),
            make_request("GET", "/nope"),
            make_request("POST", "/api/pair", {}, "{}"),
            make_request("GET", "/api/x", {{"authorization", "Bearer good-token"}}),
        };
        for (const HttpRequest& request : requests) {
            auto op = route_request(state, request, stream);
            RouteOutcome outcome = co_await std::move(op);
            kinds.push_back(static_cast<int>(outcome.kind));
        }
        co_return kinds;
    };
    const int closed = static_cast<int>(RouteOutcome::Kind::closed);
    EXPECT_EQ(link.run(task(plain_, link.server())), std::vector<int>(4, closed));
}

}  // namespace
}  // namespace vesk
