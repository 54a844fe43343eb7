// API requests through the test relay with a dispatcher of the test's own: what reaches it,
// the answers' forms, the relay's size limit for failures too, the two agent-start slots,
// long polls that end with the phone; and the conversions of control message fields.
#include "relay/apiproxy.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "base/controlmessage.h"
#include "relay/controlargs.h"
#include "relay/control.h"
#include "relay/terminals.h"
#include "support/relay_tunnel.h"

namespace vesk {
namespace {

using nlohmann::json;

class RelayApiTest : public support::RelayTunnelTest {
protected:
    void SetUp() override {
        RelayTunnelTest::SetUp();
        if (HasFatalFailure()) return;
        ctx_->api_dispatcher = [this](RelayBridgeContext&, std::string path, const Json& body) {
            return dispatch(std::move(path), body);
        };
    }
    awaitable<RelayApiAnswer> dispatch(std::string path, Json body) {
        if (path != "/mark") {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_paths_.push_back(path);
            seen_bodies_.push_back(body.dump());
        }
        if (path.starts_with("/size/")) {
            // An answer whose api_res plaintext is this many bytes (id 1).
            const std::size_t want = std::stoul(path.substr(6));
            Json empty = Json::object();
            empty["t"] = "api_res";
            empty["id"] = 1;
            empty["status"] = 200;
            empty["body"] = Json::object({{"x", ""}});
            Json value = Json::object({{"x", std::string(want - control_message_bytes(empty).size(), 'a')}});
            co_return std::make_shared<const Json>(std::move(value));
        }
        if (path.starts_with("/fail/large")) {
            co_return ApiError::internal(std::string(130 * 1024, 'e'));
        }
        if (path == "/fail/status") co_return ApiError::with_status(403, "no");
        if (path == "/fail/tavro") {
            co_return ApiError::failed("bad", std::make_shared<const Json>(Json::object({{"code", 2}})));
        }
        if (path == "/api/tui/do" || path == "/api/core/state") {
            // Parked until released; a long poll notes when it is dropped.
            struct Dropped {
                std::atomic<int>& count;
                ~Dropped() { ++count; }
            } dropped{dropped_};
            for (;;) {
                int permits = permits_.load();
                if (permits > 0 && permits_.compare_exchange_strong(permits, permits - 1)) break;
                auto pause = sleep_for(real_clock(), std::chrono::milliseconds(5));
                co_await std::move(pause);
            }
        }
        co_return std::make_shared<const Json>(Json::object({{"ok", true}}));
    }
    json answer_of(const json& request) {
        control(request);
        for (const auto& m : messages(since_mark())) {
            if (m.value("t", "") == "api_res") return m;
        }
        return nullptr;
    }

    std::mutex mutex_;
    std::vector<std::string> seen_paths_;
    std::vector<std::string> seen_bodies_;
    std::atomic<int> permits_{0};  // parked requests that may go on
    std::atomic<int> dropped_{0};
};

TEST_F(RelayApiTest, WhatReachesTheDispatcherAndTheAnswers) {
    connect();
    for (const json& body : {json(false), json(0), json(""), json::array(), json(nullptr), json::object(), json(true),
                             json(0.5), json({{"a", 1}})}) {
        answer_of({{"t", "api"}, {"id", 1}, {"path", "/p"}, {"body", body}});
    }
    answer_of({{"t", "api"}, {"id", 1}});
    answer_of({{"t", "api"}, {"id", 1}, {"path", json::array({1, "a"})}});
    EXPECT_EQ(seen_bodies_, std::vector<std::string>({"{}", "{}", "{}", "{}", "{}", "{}", "true", "0.5", R"({"a":1})", "{}",
                                                      "{}"}));
    EXPECT_EQ(seen_paths_.at(9), "");
    EXPECT_EQ(seen_paths_.at(10), "[1, 'a']");
    EXPECT_EQ(answer_of({{"t", "api"}, {"id", 2}, {"path", "/fail/status"}}),
              json({{"t", "api_res"}, {"id", 2}, {"status", 403}, {"body", {{"error", "no"}}}}));
    EXPECT_EQ(answer_of({{"t", "api"}, {"id", 3}, {"path", "/fail/tavro"}}),
              json({{"t", "api_res"}, {"id", 3}, {"status", 502}, {"body", {{"error", "bad"}, {"detail", {{"code", 2}}}}}}));
}

TEST_F(RelayApiTest, TheRelaysLimitForOneMessage) {
    connect();
    // 92,124 plaintext bytes make an envelope of 122,880 characters; 92,125 one of 122,884.
    EXPECT_EQ(relay_envelope_chars(92124), 122880u);
    EXPECT_EQ(relay_envelope_chars(92125), 122884u);
    const json fits = answer_of({{"t", "api"}, {"id", 1}, {"path", "/size/92124"}});
    EXPECT_EQ(fits.value("status", 0), 200);
    std::size_t longest = 0;  // the relay message that carried it
    for (const auto& conn : relay_->conns("host", ctx_->pair_id)) {
        for (const auto& m : conn["received"]) longest = std::max(longest, m.get<std::string>().size());
    }
    EXPECT_EQ(longest, 122880u);
    const json over = answer_of({{"t", "api"}, {"id", 1}, {"path", "/size/92125"}});
    EXPECT_EQ(over, json({{"t", "api_res"}, {"id", 1}, {"status", 413},
                          {"body", {{"error", "响应过大（120 KB），超过中继单条消息上限"}}}}));
    EXPECT_TRUE(log_.has("relay " + ctx_->pair_id + ": /size/92125 response of 122884 bytes refused"));
    // Failures are measured too; the path in the line keeps no control character.
    const json failed = answer_of({{"t", "api"}, {"id", 1}, {"path", "/fail/large\u001b[2J"}});
    EXPECT_EQ(failed.value("status", 0), 413);
    EXPECT_TRUE(log_.has(": /fail/large\xef\xbf\xbd[2J response of ")) << log_.lines().back();
    EXPECT_FALSE(dial_->finished());
}

TEST_F(RelayApiTest, TwoAgentStartsAtATimeAndLongPollsEndWithThePhone) {
    connect();
    const json start = {{"t", "api"}, {"path", "/api/tui/do"}, {"body", {{"command", "agent.new"}}}};
    json first = start;
    first["id"] = 1;
    json second = start;
    second["id"] = 2;
    json third = start;
    third["id"] = 3;
    control(first);
    control(second);
    EXPECT_EQ(answer_of(third), json({{"t", "api_res"}, {"id", 3}, {"status", 429},
                                      {"body", {{"error", "已有 2 个 agent 正在启动，请等它们启动完再新建"}}}}));
    permits_ = 1;
    ASSERT_TRUE(support::eventually([&] { return ctx_->api_slots->load() == 1; }));
    json fourth = start;
    fourth["id"] = 4;
    control(fourth);
    for (const auto& m : messages(since_mark())) EXPECT_EQ(m.value("status", 0), 200) << m.dump();
    EXPECT_EQ(ctx_->api_slots->load(), 2u);

    const int dropped_before = dropped_;
    control({{"t", "api"}, {"id", 9}, {"path", "/api/core/state"}, {"body", {{"wait", " 2.5 "}}}});
    since_mark();  // not waited for: a task of its own
    relay_->call({{"cmd", "inject"}, {"pair", ctx_->pair_id}, {"text", R"({"t":"$peer","online":false})"}});
    ASSERT_TRUE(log_.wait_for("relay: phone went offline"));
    EXPECT_TRUE(support::eventually([&] { return dropped_ == dropped_before + 1; }));
    permits_ = 2;
}

TEST(RelayControlFields, Conversions) {
    const json message = {{"text", "100"}, {"abc", "abc"}, {"float", 3.9}, {"neg", -3.9}, {"yes", true},
                          {"null", nullptr}, {"list", {1}}, {"dict", {{"a", 1}}}, {"big", 1e300}, {"spaced", " 7 "}};
    struct Case {
        std::string key;
        std::string want;  // the number, or the error text
    };
    const std::vector<Case> cases = {
        {"text", "100"}, {"float", "3"}, {"neg", "-3"}, {"yes", "1"}, {"spaced", "7"}, {"missing", "42"},
        {"abc", "invalid literal for int() with base 10: 'abc'"},
        {"null", "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
        {"list", "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
        {"dict", "int() argument must be a string, a bytes-like object or a real number, not 'dict'"},
        {"big", "cannot convert float to integer"},
    };
    const Json parsed = Json::parse(message.dump());
    for (const auto& c : cases) {
        auto got = control_int_arg(parsed, c.key, 42);
        EXPECT_EQ(got ? std::to_string(*got) : got.error().text(), c.want) << c.key;
    }
    const Json ids = Json::parse(R"([1, 65535, 0, 65536, -1, 1.0, "1", null, true])");
    std::vector<int> sids;
    for (const auto& v : ids) sids.push_back(sid_arg(&v));
    EXPECT_EQ(sids, std::vector<int>({1, 65535, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sid_arg(nullptr), 0);
    const Json dims = Json::parse(R"([2, 500, 1, 501, 80.0, "100", 400])");
    std::vector<std::int64_t> sizes;
    for (const auto& v : dims) sizes.push_back(stream_dim_arg(&v, 80));
    EXPECT_EQ(sizes, std::vector<std::int64_t>({2, 500, 80, 80, 80, 80, 400}));
}

TEST(RelayControlFields, RequestClasses) {
    struct Case {
        std::string message;
        bool agent_start;
        bool long_poll;
    };
    const std::vector<Case> cases = {
        {R"({"path":"/api/tui/do","body":{"command":"agent.new"}})", true, false},
        {R"({"path":"/api/tui/do","body":{"command":"agent.newer"}})", false, false},
        {R"({"path":"/api/tui/do","body":[]})", false, false},
        {R"({"path":"/api/tui/state","body":{"wait":"0"}})", false, false},
        {R"({"path":"/api/tui/state","body":{"wait":" 2.5 "}})", false, true},
        {R"({"path":"/api/tui/transcript","body":{"wait":1e1}})", false, true},
        {R"({"path":"/api/core/state","body":{"wait":"+1"}})", false, true},
        {R"({"path":"/api/core/state","body":{"wait":"inf"}})", false, false},
        {R"({"path":"/api/core/state","body":{"wait":"x"}})", false, false},
        {R"({"path":"/api/core/state","body":{"wait":true}})", false, false},
        {R"({"path":"/api/core/state/","body":{"wait":3}})", false, false},
        {R"({"path":"/api/core/state","body":{"wait":-3}})", false, false},
    };
    for (const auto& c : cases) {
        const Json m = Json::parse(c.message);
        EXPECT_EQ(is_agent_start_request(m), c.agent_start) << c.message;
        EXPECT_EQ(is_longpoll_request(m), c.long_poll) << c.message;
    }
}

TEST(RelayTerminalNames, SessionNamesAndPrograms) {
    EXPECT_EQ(sanitise_session_name("-x"), "");
    EXPECT_EQ(sanitise_session_name("a b/c:d_é.e"), "abc:d_.e");
    EXPECT_EQ(sanitise_session_name(std::string(70, 'n')), std::string(64, 'n'));
    EXPECT_EQ(sanitise_session_name(""), "");
    struct Case {
        std::optional<std::string> tavro;
        std::string session;
        std::vector<std::string> argv;  // {"pane", id} for a pane stream
    };
    const std::string t = "/t/tavro";
    const std::vector<Case> cases = {
        {t, "default", {t}},
        {t, "", {t}},
        {t, "shell", {"/bin/sh"}},
        {t, "pane:p1", {"pane", "p1"}},
        {t, "pane:", {t, "session", "attach", "pane:"}},
        {t, "a:b", {t, "session", "attach", "a:b"}},
        {t, "-rf", {t}},
        {t, std::string(60, 'w'), {t, "session", "attach", std::string(48, 'w')}},
        {std::nullopt, "pane:p1", {"/bin/sh"}},
        {std::nullopt, "work", {"/bin/sh"}},
    };
    for (const auto& c : cases) {
        const MainProgram program = choose_main_program(c.tavro, c.session, "/bin/sh");
        const std::vector<std::string> got =
            program.pane_id ? std::vector<std::string>{"pane", *program.pane_id} : program.argv;
        EXPECT_EQ(got, c.argv) << c.session;
    }
    EXPECT_TRUE(pane_terminal_id_valid("a:b.c_d"));
    EXPECT_FALSE(pane_terminal_id_valid("a-b"));
    EXPECT_TRUE(pane_terminal_id_valid(std::string(64, 'a')));
    EXPECT_FALSE(pane_terminal_id_valid(std::string(65, 'a')));
}

}  // namespace
}  // namespace vesk
