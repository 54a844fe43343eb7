// The terminal socket over a real loopback WebSocket, with real shells in pseudo terminals,
// the fake tavro for pane streams and the tavro client, and a stand-in core daemon: the
// terminal a session names, the phone's messages, the endings and their log lines, and the
// output of a phone that does not read for a while.
#include "server/wsterminal.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "gateway/serverstate.h"
#include "net/httpparse.h"
#include "runtime/runtime.h"
#include "state/hostcontext.h"
#include "state/state.h"
#include "support/proc.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/ws_peer.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::eventually;
using support::WsPeer;
using support::WsPeerFrame;

constexpr auto kPatience = 30s;

// What the phone received up to the first text message.
struct Received {
    std::string output;                   // binary messages joined
    std::optional<std::string> text;      // the first text message
    std::optional<std::uint16_t> close;   // a Close before any text message
    bool ended = false;                   // the stream ended or went quiet first
};

Received read_until_text(WsPeer& peer, std::chrono::milliseconds limit = kPatience) {
    Received got;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto message = peer.read_message(left.count() > 0 ? left : 1ms);
        if (!message) {
            got.ended = true;
            return got;
        }
        if (message->opcode == 2) {
            got.output += message->payload;
        } else if (message->opcode == 1) {
            got.text = message->payload;
            return got;
        } else if (message->opcode == 8) {
            got.close = support::ws_close_code(*message);
            return got;
        }
    }
}

// Reads output until it holds `part`; false when the stream ends or the limit passes.
bool read_until_output(WsPeer& peer, std::string& output, std::string_view part,
                       std::chrono::milliseconds limit = kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (output.find(part) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto message = peer.read_message(left);
        if (!message || message->opcode != 2) return false;
        output += message->payload;
    }
    return true;
}

class WsTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        support::use_private_home(home());
        fs::create_directories(home());
        ::setenv("COMSPEC", "/bin/sh", 1);
        ::unsetenv("VESK_CORE_PATH");
        rt_ = support::make_runtime(2);
        ASSERT_TRUE(rt_);
        ::testing::internal::CaptureStdout();
        capturing_ = true;
    }
    void TearDown() override {
        // Failure messages went into the capture too: show them, with the log.
        if (HasFailure()) std::fprintf(stderr, "captured output:\n%s\n", log().c_str());
        log();
        sessions_.clear();
        rt_.reset();
    }
    fs::path home() const { return temp_.path() / "home"; }

    // Everything logged so far (the capture then starts again).
    const std::string& log() {
        if (capturing_) {
            log_ += ::testing::internal::GetCapturedStdout();
            capturing_ = false;
        }
        return log_;
    }

    ServerStatePtr make_state(std::optional<std::string> tavro = std::nullopt) {
        auto opened = open_state();
        EXPECT_TRUE(opened.ok());
        ServerOptions options;
        options.bind = "127.0.0.1";
        options.port = 8443;
        options.public_url = "http://127.0.0.1:8443";
        options.insecure = true;
        auto store = std::make_shared<SharedStateStore>(opened.release_value());
        return std::make_shared<ServerState>(options, std::move(store), TavroLocator::with_path(std::move(tavro)));
    }

    struct Session {
        support::WsServerPair pair;
        std::future<Result<void>> done;
        bool finished(std::chrono::milliseconds limit = kPatience) {
            return done.wait_for(limit) == std::future_status::ready;
        }
    };

    // A terminal socket for `query` ("session=shell&cols=80"), running on its connection's
    // strand; the phone's end is the returned session's peer.
    Session& open(const std::string& query, ServerStatePtr state = nullptr, int peer_receive_buffer = 0) {
        if (!state) state = state_ ? state_ : (state_ = make_state());
        HttpRequest request;
        request.method = "GET";
        request.target = "/ws?" + query;
        request.path = "/ws";
        request.query = parse_query(query);
        auto session = std::make_unique<Session>();
        session->pair = support::ws_server_pair(rt_->executor(), peer_receive_buffer);
        EXPECT_TRUE(session->pair.conn);
        session->done = asio::co_spawn(session->pair.conn->executor(),
                                       ws_terminal_session(state, std::move(request), session->pair.conn),
                                       asio::use_future);
        sessions_.push_back(std::move(session));
        return *sessions_.back();
    }

    support::TempDir temp_{"vesk-wsterminal"};
    std::unique_ptr<Runtime> rt_;
    ServerStatePtr state_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::string log_;
    bool capturing_ = false;
};

TEST(QueryInt, PythonIntOfTheFirstValue) {
    struct Case {
        std::string query;
        std::optional<std::int64_t> value;
        std::string error;
    };
    const Case cases[] = {
        {"", 80, ""},
        {"cols=", 80, ""},
        {"cols=120", 120, ""},
        {"cols=%20%2B42%09", 42, ""},
        {"cols=1_000", 1000, ""},
        {"cols=7&cols=9", 7, ""},
        {"cols=abc", std::nullopt, R"(ValueError("invalid literal for int() with base 10: 'abc'"))"},
        {"cols=1.5", std::nullopt, R"(ValueError("invalid literal for int() with base 10: '1.5'"))"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.query = parse_query(c.query);
        auto got = query_int(request, "cols", 80);
        if (c.value) {
            ASSERT_TRUE(got) << c.query << ": " << got.error().text();
            EXPECT_EQ(*got, *c.value) << c.query;
        } else {
            ASSERT_FALSE(got) << c.query;
            EXPECT_EQ(got.error().text(), c.error);
        }
    }
}

TEST_F(WsTerminalTest, AShellRunsUntilItExitsThenExitAndClose) {
    Session& s = open("session=shell&cols=80&rows=24");
    ASSERT_TRUE(s.pair.peer.send_text(R"({"t":"i","d":"echo h\"\"i; exit\r"})"));
    Received got = read_until_text(s.pair.peer);
    EXPECT_NE(got.output.find("hi\r\n"), std::string::npos) << got.output;
    EXPECT_EQ(got.text, std::optional<std::string>(R"({"t": "exit"})"));
    auto close = s.pair.peer.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(support::ws_close_code(*close), std::optional<std::uint16_t>(1000));
    EXPECT_FALSE(s.finished(200ms));  // it waits for the phone's Close
    ASSERT_TRUE(s.pair.peer.send_close(1000));
    ASSERT_TRUE(s.finished());
    EXPECT_TRUE(s.done.get().ok());
    EXPECT_FALSE(s.pair.peer.read_frame(200ms));  // no second Close
    EXPECT_EQ(state_->terminal_count.load(), 0u);
    EXPECT_EQ(log(), "terminal open: session=shell argv=['/bin/sh']\nterminal closed: session=shell\n");
}

TEST_F(WsTerminalTest, InputResizeAndIgnoredMessages) {
    Session& s = open("session=shell&cols=80&rows=24");
    WsPeer& peer = s.pair.peer;
    std::string output;
    // Ignored: not JSON, not UTF-8, no one-character string "t", an unknown "t", scroll on a shell.
    for (const std::string text : {"not json", "\xff\xfe", "{}", R"({"t":"ii"})", R"({"t":1})",
                                   R"({"t":"x","d":"nope"})", R"({"t":"s","n":"zz"})", R"({"t":"i"})"}) {
        ASSERT_TRUE(peer.send_text(text));
    }
    ASSERT_TRUE(peer.send_text(R"({"t":"r","c":100,"r":40})"));
    ASSERT_TRUE(peer.send_text(R"({"t":"r","c":"100","r":40.9})"));  // the same size: no line
    ASSERT_TRUE(peer.send_text(R"({"t":"r","c":1000,"r":40})"));
    ASSERT_TRUE(peer.send_text(R"({"t":"r","c":1000,"r":40})"));      // stored 500: a line again
    ASSERT_TRUE(peer.send_binary("stty size; echo =$((6*7))= "));
    ASSERT_TRUE(peer.send_text(R"({"t":"i","d":5})"));
    ASSERT_TRUE(peer.send_text(R"({"t":"i","d":true})"));
    ASSERT_TRUE(peer.send_text(R"({"t":"i","d":"\r"})"));
    ASSERT_TRUE(read_until_output(peer, output, "=42= 5True")) << output;
    ASSERT_TRUE(read_until_output(peer, output, "40 500")) << output;
    // A list is not an object: the socket ends.
    ASSERT_TRUE(peer.send_text("[1, 2]"));
    Received rest = read_until_text(peer);
    EXPECT_EQ(rest.close, std::optional<std::uint16_t>(1000));
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(log(),
              "terminal open: session=shell argv=['/bin/sh']\n"
              "terminal resize: 100x40 (session=shell)\n"
              "terminal resize: 1000x40 (session=shell)\n"
              "terminal resize: 1000x40 (session=shell)\n"
              "terminal error: AttributeError(\"'list' object has no attribute 'get'\")\n"
              "terminal closed: session=shell\n");
}

TEST_F(WsTerminalTest, FatalMessagesNameTheirPythonError) {
    struct Case {
        std::string message;
        std::string error;
    };
    const Case cases[] = {
        {"null", R"(AttributeError("'NoneType' object has no attribute 'get'"))"},
        {"\"x\"", R"(AttributeError("'str' object has no attribute 'get'"))"},
        {"1.5", R"(AttributeError("'float' object has no attribute 'get'"))"},
        {"true", R"(AttributeError("'bool' object has no attribute 'get'"))"},
        {R"({"t":"r","c":null})",
         R"(TypeError("int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"))"},
        {R"({"t":"r","r":"x"})", R"(ValueError("invalid literal for int() with base 10: 'x'"))"},
    };
    for (const auto& c : cases) {
        Session& s = open("session=shell");
        ASSERT_TRUE(s.pair.peer.send_text(c.message));
        ASSERT_TRUE(s.finished()) << c.message;
        EXPECT_TRUE(s.done.get().ok());
        auto close = s.pair.peer.read_message();
        while (close && close->opcode != 8) close = s.pair.peer.read_message();
        ASSERT_TRUE(close) << c.message;
        EXPECT_EQ(support::ws_close_code(*close), std::optional<std::uint16_t>(1000));
        EXPECT_NE(log().find("terminal error: " + c.error + "\n"), std::string::npos) << c.message << "\n" << log();
        ::testing::internal::CaptureStdout();
        capturing_ = true;
    }
}

TEST_F(WsTerminalTest, BadSizesEndTheSocketWithoutAWord) {
    for (const std::string query : {"session=shell&cols=abc", "session=shell&rows=1.5"}) {
        Session& s = open(query);
        ASSERT_TRUE(s.finished()) << query;
        Result<void> ended = s.done.get();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().text().rfind("ValueError(\"invalid literal for int() with base 10: ", 0), 0u)
            << ended.error().text();
        EXPECT_FALSE(s.pair.peer.read_frame(100ms));
    }
    EXPECT_EQ(log(), "");
    EXPECT_EQ(state_->terminal_count.load(), 0u);
}

TEST_F(WsTerminalTest, AProgramThatCannotStartGetsAnErrorAnd1011) {
    ::setenv("COMSPEC", (temp_.path() / "no-such-shell").c_str(), 1);
    Session& s = open("session=shell");
    Received got = read_until_text(s.pair.peer);
    ASSERT_TRUE(got.text) << got.output;
    const auto error = nlohmann::json::parse(*got.text);
    EXPECT_EQ(error["t"], "error");
    EXPECT_FALSE(error["m"].get<std::string>().empty());
    EXPECT_EQ(got.text->rfind(R"({"t": "error", "m": ")", 0), 0u) << *got.text;
    auto close = s.pair.peer.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(support::ws_close_code(*close), std::optional<std::uint16_t>(1011));
    ASSERT_TRUE(s.finished());
    EXPECT_TRUE(s.done.get().ok());
    EXPECT_EQ(state_->terminal_count.load(), 0u);
    EXPECT_EQ(log(), "terminal open: session=shell argv=['" + (temp_.path() / "no-such-shell").string() + "']\n");
}

TEST_F(WsTerminalTest, CoreTerminals) {
    // No core daemon: refused with a Close and a log line, nothing else.
    Session& missing = open("session=core:x");
    auto close = missing.pair.peer.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(support::ws_close_code(*close), std::optional<std::uint16_t>(1000));
    ASSERT_TRUE(missing.finished());
    // A core daemon that prints what it was asked.
    const fs::path core = temp_.path() / "tavro-core";
    support::write_file(core, "#!/bin/sh\necho \"core:$*:\"\n");
    ::chmod(core.c_str(), 0755);
    ::setenv("VESK_CORE_PATH", core.c_str(), 1);
    Session& bad = open("session=core:");
    close = bad.pair.peer.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(support::ws_close_code(*close), std::optional<std::uint16_t>(1000));
    ASSERT_TRUE(bad.finished());
    Session& good = open("session=core:host/t1");
    Received got = read_until_text(good.pair.peer);
    EXPECT_NE(got.output.find("core:attach host/t1 --history 500:"), std::string::npos) << got.output;
    EXPECT_EQ(got.text, std::optional<std::string>(R"({"t": "exit"})"));
    good.pair.peer.send_close(1000);
    ASSERT_TRUE(good.finished());
    EXPECT_EQ(log(),
              "terminal refused: tavro-core is not installed on this host\n"
              "terminal refused: bad terminal\n"
              "terminal open: session=core:host/t1 argv=['" + core.string() +
                  "', 'attach', 'host/t1', '--history', '500']\n"
              "terminal closed: session=core:host/t1\n");
    EXPECT_EQ(state_->terminal_count.load(), 0u);
}

TEST_F(WsTerminalTest, APhoneThatClosesFirstGetsNoCloseAndTheShellIsGone) {
    Session& s = open("session=shell");
    WsPeer& peer = s.pair.peer;
    std::string output;
    // The echo of the typed line shows P""ID; only the output says PID.
    ASSERT_TRUE(peer.send_text(R"({"t":"i","d":"echo P\"\"ID=$$.\r"})"));
    ASSERT_TRUE(read_until_output(peer, output, "PID=")) << output;
    const auto at = output.find("PID=");
    while (output.find('.', at) == std::string::npos) ASSERT_TRUE(read_until_output(peer, output, "."));
    const int pid = std::stoi(output.substr(at + 4));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(state_->terminal_count.load(), 1u);
    ASSERT_TRUE(peer.send_close(1000));
    ASSERT_TRUE(s.finished());
    EXPECT_TRUE(eventually([pid] { return ::kill(pid, 0) != 0; }, kPatience)) << "the shell still runs";
    // No exit message and no Close come back.
    for (auto frame = peer.read_frame(300ms); frame; frame = peer.read_frame(300ms)) {
        EXPECT_EQ(frame->opcode, 2) << frame->payload;
    }
    EXPECT_EQ(state_->terminal_count.load(), 0u);
    EXPECT_NE(log().find("terminal closed: session=shell\n"), std::string::npos);
}

TEST_F(WsTerminalTest, APingAfterTheTerminalsCloseIsATerminalError) {
    Session& s = open("session=shell");
    ASSERT_TRUE(s.pair.peer.send_frame("hb", 9));
    auto pong = s.pair.peer.read_frame();
    while (pong && pong->opcode == 2) pong = s.pair.peer.read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "hb");
    ASSERT_TRUE(s.pair.peer.send_text(R"({"t":"i","d":"exit\r"})"));
    Received got = read_until_text(s.pair.peer);
    EXPECT_EQ(got.text, std::optional<std::string>(R"({"t": "exit"})"));
    auto close = s.pair.peer.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 8);
    ASSERT_TRUE(s.pair.peer.send_frame("late", 9));
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(log(),
              "terminal open: session=shell argv=['/bin/sh']\n"
              "terminal error: WSClosed('websocket closed')\n"
              "terminal closed: session=shell\n");
}

// Output is held back, not dropped, while the phone does not read: every line of a long
// listing arrives once it reads again, far beyond the queue's 1,024 chunks.
TEST_F(WsTerminalTest, APhoneThatDoesNotReadLosesNothing) {
    constexpr int kLines = 2000000;
    Session& s = open("session=shell&cols=200", nullptr, 4096);
    WsPeer& peer = s.pair.peer;
    ASSERT_TRUE(peer.send_text(R"({"t":"i","d":"stty -echo; seq 1 )" + std::to_string(kLines) + R"(; exit\r"})"));
    std::this_thread::sleep_for(3s);  // the queue fills, then the shell waits
    Received got = read_until_text(peer, 120s);
    ASSERT_EQ(got.text, std::optional<std::string>(R"({"t": "exit"})")) << got.output.size();
    std::string expected;
    for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";
    // The listing starts after the typed line's echo and the prompt, in either order.
    const auto at = got.output.find("1\r\n2\r\n3\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(got.output.compare(at, expected.size(), expected), 0) << "output was lost or changed";
    peer.send_close(1000);
    ASSERT_TRUE(s.finished());
}

// ---- With tavro ----

class WsTerminalTavroTest : public WsTerminalTest {
protected:
    void SetUp() override {
        WsTerminalTest::SetUp();
        state_ = make_state(testing::FakeTavro::program());
    }
    std::vector<nlohmann::json> control_log() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(fake_.log_path() + ".control");
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }
    testing::FakeTavro fake_;
};

TEST_F(WsTerminalTavroTest, APaneStreamsItsFramesThenExitWithTheReason) {
    const std::string reason(200, 'r');
    fake_.script(nlohmann::ordered_json::object(),
                 {{"control",
                   {{"steps", {{{"frame", "hello pane"}}, {{"wait_type", "terminal.scroll"}}, {{"closed", reason}}}},
                    {"then", "exit"}}}});
    Session& s = open("session=pane:p1&cols=90&rows=30");
    std::string output;
    ASSERT_TRUE(read_until_output(s.pair.peer, output, "hello pane"));
    ASSERT_TRUE(s.pair.peer.send_text(R"({"t":"s"})"));
    Received got = read_until_text(s.pair.peer);
    ASSERT_TRUE(got.text) << got.output;
    EXPECT_EQ(*got.text, R"({"t": "exit", "reason": ")" + std::string(120, 'r') + "\"}");
    auto close = s.pair.peer.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(support::ws_close_code(*close), std::optional<std::uint16_t>(1000));
    s.pair.peer.send_close(1000);
    ASSERT_TRUE(s.finished());
    bool scrolled = false;
    for (const auto& event : control_log()) {
        if (event["event"] == "start" && event["role"] == "control") {
            EXPECT_EQ(event["argv"], nlohmann::json::parse(R"(["p1", "--takeover", "--cols", "90", "--rows", "30"])"));
        }
        if (event["event"] == "input" && event["line"].get<std::string>().find("terminal.scroll") != std::string::npos) {
            const auto line = nlohmann::json::parse(event["line"].get<std::string>());
            EXPECT_EQ(line["direction"], "down");
            EXPECT_EQ(line["lines"], 3);
            scrolled = true;
        }
    }
    EXPECT_TRUE(scrolled);
    EXPECT_EQ(log(),
              "terminal open: session=pane:p1 argv=['tavro terminal session control', 'p1']\n"
              "terminal closed: session=pane:p1\n");
}

TEST_F(WsTerminalTavroTest, TheTavroClientWithTheLayoutAndTheFocus) {
    fake_.script({{"", {{"echo", true}, {"echo_env", {"TAVRO_CONFIG_PATH", "VESK", "TERM"}}}}});
    Session& s = open("session=work%20one&layout=single&workspace=w7");
    Received got = read_until_text(s.pair.peer);
    ASSERT_EQ(got.text, std::optional<std::string>(R"({"t": "exit"})")) << got.output;
    s.pair.peer.send_close(1000);
    ASSERT_TRUE(s.finished());
    const auto start = got.output.find('{');
    ASSERT_NE(start, std::string::npos) << got.output;
    const auto echoed = nlohmann::json::parse(got.output.substr(start, got.output.rfind('}') - start + 1));
    EXPECT_EQ(echoed["argv"], nlohmann::json::parse(R"(["session", "attach", "workone"])"));
    const fs::path layout = support::config_dir(home()) / "tavro-single-column.toml";
    EXPECT_EQ(echoed["env"]["TAVRO_CONFIG_PATH"], layout.string());
    EXPECT_EQ(echoed["env"]["VESK"], "1");
    EXPECT_TRUE(fs::is_regular_file(layout));
    EXPECT_TRUE(eventually([this] {
        for (const auto& call : fake_.calls()) {
            if (call == std::vector<std::string>{"workspace", "focus", "w7"}) return true;
        }
        return false;
    }, kPatience));
}

TEST_F(WsTerminalTavroTest, NoLayoutWithoutSingleAndNoFocusForAnUnsafeWorkspace) {
    fake_.script({{"", {{"echo", true}, {"echo_env", {"TAVRO_CONFIG_PATH"}}}}});
    Session& s = open("session=default&workspace=--help");
    Received got = read_until_text(s.pair.peer);
    ASSERT_TRUE(got.text) << got.output;
    s.pair.peer.send_close(1000);
    ASSERT_TRUE(s.finished());
    EXPECT_NE(got.output.find("\"argv\": []"), std::string::npos) << got.output;
    EXPECT_NE(got.output.find("\"TAVRO_CONFIG_PATH\": null"), std::string::npos) << got.output;
    std::this_thread::sleep_for(kWorkspaceFocusDelay + 500ms);
    for (const auto& call : fake_.calls()) EXPECT_TRUE(call.empty() || call.front() != "workspace");
    EXPECT_EQ(log().rfind("terminal open: session=default argv=['" + testing::FakeTavro::program() + "']\n", 0), 0u)
        << log();
}

TEST_F(WsTerminalTavroTest, ALayoutFileThatCannotBeWrittenEndsTheSocket) {
    auto state = make_state(testing::FakeTavro::program());
    // The configuration folder now lies below a plain file.
    support::write_file(temp_.path() / "plain", "x");
    ::setenv("XDG_CONFIG_HOME", (temp_.path() / "plain" / "cfg").c_str(), 1);
    Session& s = open("session=main&layout=single", state);
    ASSERT_TRUE(s.finished());
    Result<void> ended = s.done.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text().rfind("OSError('", 0), 0u) << ended.error().text();
    EXPECT_FALSE(s.pair.peer.read_frame(100ms));
    EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace vesk
