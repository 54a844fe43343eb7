// The phone's control messages through the test relay: the edge cases of every type as one
// table, the shell, tavro panes and sessions as main terminal, and the "open" refusals that
// answer with "exit".
#include "relay/control.h"

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "support/relay_tunnel.h"

namespace vesk {
namespace {

using nlohmann::json;

class RelayControlTest : public support::RelayTunnelTest {
protected:
    std::vector<std::string> raw_messages(const std::vector<json>& items) {
        std::vector<std::string> out;
        for (const auto& item : items) {
            if (item.value("kind", 0) == 1) out.push_back(item["raw"]);
        }
        return out;
    }
};

TEST_F(RelayControlTest, EdgeCasesOfEveryType) {
    struct Case {
        std::string plaintext;  // kind byte and body
        std::string line;       // a log line that must follow ("" none at all)
        std::vector<std::string> answers;
    };
    const std::string exit = R"({"t":"exit"})";
    const auto c = [](const std::string& text) { return "\x01" + text; };
    const std::vector<Case> cases = {
        {c("[]"), "", {}},
        {c("{"), "relay: dropped an unparseable control message", {}},
        {c("{\"t\":\"\xff\"}"), "relay: dropped an unparseable control message", {}},
        {c(R"({"t":"ping"})"), "", {}},
        {c(R"({"t":"OPEN"})"), "", {}},
        {c(R"({"t":5})"), "", {}},
        {c(R"({"t":"resize","cols":"x"})"), "", {}},
        {c(R"({"t":"scroll"})"), "", {}},
        {c(R"({"t":"close"})"), "", {}},
        {c(R"({"t":"sresize","sid":1,"cols":1000})"), "", {}},
        {c(R"({"t":"sdetach","sid":3})"), "", {}},
        {"\x03\x00", "", {}},
        {"\x07zz", "", {}},
        {c(R"({"t":"open","cols":"abc"})"), "relay: bad control message (invalid literal for int() with base 10: 'abc')", {exit}},
        {c(R"({"t":"open","rows":null})"),
         "relay: bad control message (int() argument must be a string, a bytes-like object or a real number, not 'NoneType')",
         {exit}},
        {c(R"({"t":"open","cols":[1]})"), "not 'list')", {exit}},
        {c(R"({"t":"open","cols":1e300})"), "relay: bad control message (cannot convert float to integer)", {exit}},
        {c(R"({"t":"sattach","sid":1,"terminal":"p1","kind":"pane"})"), "",
         {R"({"t":"sexit","sid":1,"reason":"tavro is not installed"})"}},
        {c(R"({"t":"sattach","sid":65535,"terminal":"a:b","kind":"pane"})"), "",
         {R"({"t":"sexit","sid":65535,"reason":"tavro is not installed"})"}},
        {c(R"({"t":"sattach","sid":2,"terminal":"m1/t-1.x"})"), "",
         {R"({"t":"sexit","sid":2,"reason":"tavro-core is not installed on this host"})"}},
        // Ignored: no stream id, a terminal that does not match its kind's pattern.
        {c(R"({"t":"sattach","sid":0,"terminal":"p1","kind":"pane"})"), "", {}},
        {c(R"({"t":"sattach","sid":65536,"terminal":"p1","kind":"pane"})"), "", {}},
        {c(R"({"t":"sattach","sid":-1,"terminal":"p1","kind":"pane"})"), "", {}},
        {c(R"({"t":"sattach","sid":1.0,"terminal":"p1","kind":"pane"})"), "", {}},
        {c(R"({"t":"sattach","sid":"1","terminal":"p1","kind":"pane"})"), "", {}},
        {c(R"({"t":"sattach","sid":1,"terminal":7,"kind":"pane"})"), "", {}},
        {c(R"({"t":"sattach","sid":1,"terminal":"-p1","kind":"pane"})"), "", {}},
        {c(R"({"t":"sattach","sid":1,"terminal":"a/b","kind":"pane"})"), "", {}},
        {c(R"({"t":"sattach","sid":1,"terminal":")" + std::string(65, 'p') + R"(","kind":"pane"})"), "", {}},
        {c(R"({"t":"sattach","sid":1,"terminal":"a//b"})"), "", {}},
        {c(R"({"t":"sattach","sid":1,"terminal":"a b"})"), "", {}},
        {c(R"({"t":"sattach","sid":1,"terminal":")" + std::string(81, 'c') + R"("})"), "", {}},
        // API requests: the id comes back as it was, the path as Python's repr of a non-text.
        {c(R"({"t":"api","path":"/api/x"})"), "", {R"({"t":"api_res","id":null,"status":502,"body":{"error":"unknown path /api/x"}})"}},
        {c(R"({"t":"api","id":5,"path":5})"), "", {R"({"t":"api_res","id":5,"status":502,"body":{"error":"unknown path 5"}})"}},
        {c(R"({"t":"api","id":{"a":[1]}})"), "", {R"({"t":"api_res","id":{"a":[1]},"status":502,"body":{"error":"unknown path "}})"}},
        {c(R"({"t":"api","id":"\u00e9","path":"/\u00e9"})"), "",
         {R"({"t":"api_res","id":"\u00e9","status":502,"body":{"error":"unknown path /\u00e9"}})"}},
    };
    connect();
    for (const auto& one : cases) {
        const std::size_t lines_before = log_.lines().size();
        ASSERT_TRUE(phone_->ok({{"do", "send"}, {"kind", static_cast<unsigned char>(one.plaintext[0])},
                                {"hex", support::hex(one.plaintext.substr(1))}}));
        const auto items = since_mark();
        EXPECT_EQ(raw_messages(items), one.answers) << one.plaintext;
        const auto lines = log_.lines();
        const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end());
        if (one.line.empty()) {
            EXPECT_TRUE(added.empty()) << one.plaintext << ": " << (added.empty() ? "" : added[0]);
        } else {
            ASSERT_EQ(added.size(), 1u) << one.plaintext;
            EXPECT_NE(added[0].find(one.line), std::string::npos) << added[0];
        }
    }
    EXPECT_FALSE(dial_->finished());
    // Input for the main terminal marks the phone's input even without one.
    EXPECT_FALSE(std::isfinite(ctx_->state.last_input_at));
    send(2, "x");
    since_mark();
    EXPECT_TRUE(std::isfinite(ctx_->state.last_input_at));
}

TEST_F(RelayControlTest, TheShellAsMainTerminal) {
    connect();
    control({{"t", "open"}});
    ASSERT_TRUE(until("opened")["reached"].get<bool>());
    EXPECT_TRUE(log_.wait_for("relay: opened /bin/sh"));
    send(2, "echo h''i\r");
    ASSERT_TRUE(data_has("\nhi\r\n"));
    send(2, "exit\r");
    ASSERT_TRUE(until("exit")["reached"].get<bool>());

    // Closed by the phone: no "exit" follows; a refused "open" ends a running shell, says
    // "exit" once, and no output of it comes later.
    since_mark();
    control({{"t", "open"}, {"cols", "100"}});
    ASSERT_TRUE(support::eventually([&] { return messages(since_mark()).size() == 1u; }));  // "opened"
    control({{"t", "close"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(messages(since_mark()).empty());
    control({{"t", "open"}});
    send(2, "while :; do echo tick; sleep 0.05; done\r");
    ASSERT_TRUE(data_has("tick\r\ntick"));
    since_mark();
    control({{"t", "open"}, {"cols", "abc"}});
    EXPECT_EQ(raw_messages(since_mark()), std::vector<std::string>{R"({"t":"exit"})"});
    EXPECT_TRUE(log_.has("relay: bad control message (invalid literal for int() with base 10: 'abc')"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& item : since_mark()) EXPECT_NE(item.value("kind", 0), 2) << item.dump();
}

class RelayTavroTest : public RelayControlTest {
protected:
    void SetUp() override {
        RelayControlTest::SetUp();
        if (HasFatalFailure()) return;
        ctx_->tavro = TavroLocator::with_path(testing::FakeTavro::program());
    }
    bool called(const std::vector<std::string>& argv) {
        return support::eventually([&] {
            for (const auto& call : tavro_.calls()) {
                if (call == argv) return true;
            }
            return false;
        });
    }
    testing::FakeTavro tavro_;
};

TEST_F(RelayTavroTest, PanesSessionsAndTheSingleColumnLayout) {
    tavro_.script({{"session attach echoer", {{"echo", true}, {"echo_env", {"TAVRO_CONFIG_PATH"}}}}},
                  {{"control", {{"steps", {{{"frame", "pane says hi"}}}}}}});
    connect();
    control({{"t", "open"}, {"session", "pane:p1"}});
    ASSERT_TRUE(until("opened")["reached"].get<bool>());
    EXPECT_TRUE(called({"terminal", "session", "control", "p1", "--takeover", "--cols", "80", "--rows", "24"}));
    EXPECT_TRUE(data_has("pane says hi"));
    EXPECT_TRUE(log_.wait_for("relay: opened tavro terminal session control p1"));

    for (const std::string session : {"work", "a:b"}) {
        control({{"t", "open"}, {"session", session}});
        EXPECT_TRUE(called({"session", "attach", session})) << session;
        EXPECT_TRUE(data_has("fake tavro session " + session)) << session;
    }
    EXPECT_TRUE(log_.has("relay: opened " + testing::FakeTavro::program() + " session attach work"));
    control({{"t", "open"}, {"session", "echoer"}, {"single_column", 1}});
    ASSERT_TRUE(data_has("TAVRO_CONFIG_PATH"));
    EXPECT_EQ(data().find("tavro-single-column.toml"), std::string::npos);
    since_mark();
    control({{"t", "open"}, {"session", "echoer"}, {"single_column", true}});
    ASSERT_TRUE(data_has("tavro-single-column.toml"));
    ASSERT_TRUE(until("exit", seen_)["reached"].get<bool>());  // the echo has ended
    since_mark();

    // A user configuration that is not UTF-8 refuses the opening, and the phone hears "exit".
    support::write_file(dir_ / "user.toml", "[ui]\nx = \"\xff\"\n");
    ::setenv("TAVRO_CONFIG_PATH", (dir_ / "user.toml").c_str(), 1);
    control({{"t", "open"}, {"session", "echoer"}, {"single_column", true}});
    const auto items = since_mark();
    ASSERT_EQ(raw_messages(items), std::vector<std::string>{R"({"t":"exit"})"});
    EXPECT_TRUE(log_.has("relay: bad control message ("));
    ::unsetenv("TAVRO_CONFIG_PATH");
    // "shell" is the shell even with tavro.
    control({{"t", "open"}, {"session", "shell"}});
    EXPECT_TRUE(log_.wait_for("relay: opened /bin/sh"));
}

}  // namespace
}  // namespace vesk
