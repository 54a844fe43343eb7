// The terminal socket through a real `vesk serve` on loopback, driven by a real WebSocket
// client (python3's websockets) and by a raw one: a shell, a pane of the fake tavro, a
// terminal that cannot start, a phone that stops reading, over plain HTTP and over TLS, the
// log lines, and what is left of a terminal after its phone vanished.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "support/pairing.h"
#include "support/proc.h"
#include "support/serve_fixture.h"
#include "support/serve_process.h"
#include "support/strings.h"
#include "support/ws_peer.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::eventually;

constexpr auto kPatience = 30s;

// The python interpreter that has the websockets package, or "" when none has.
std::string websockets_python() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const std::string cmd = std::string(candidate) + " -c 'import websockets' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return candidate;
    }
    return "";
}

// The phone's terminal sockets, in python, read as a browser would.
constexpr const char* kClient = R"PY(
import asyncio, json, ssl, sys, time, websockets

def context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx

async def terminal(url, tls, typed, pause, lines):
    async with websockets.connect(url, ssl=context() if tls else None, max_size=None,
                                  compression=None, close_timeout=10) as ws:
        if typed:
            await ws.send(typed)
        if pause:
            time.sleep(float(pause))  # the event loop stops: nothing is read meanwhile
        out = bytearray()
        text = None
        try:
            while True:
                m = await asyncio.wait_for(ws.recv(), 60)
                if isinstance(m, bytes):
                    out += m
                else:
                    text = m
                    break
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        result = {"text": text, "close": ws.close_code, "bytes": len(out)}
        if lines:
            expected = "".join("%d\r\n" % i for i in range(1, int(lines) + 1)).encode()
            # The listing starts after the typed line's echo and the prompt, in either order.
            at = out.find(b"1\r\n2\r\n3\r\n")
            result["intact"] = at >= 0 and out[at:at + len(expected)] == expected
        else:
            result["output"] = out.decode("utf-8", "replace")
        print(json.dumps(result))

asyncio.run(terminal(*sys.argv[1:6]))
)PY";

class WsTerminalEndToEnd : public support::ServeFixture<::testing::TestWithParam<bool>> {
protected:
    WsTerminalEndToEnd() : ServeFixture("vesk-e2e-ws", "home") {}
    void SetUp() override {
        ServeFixture::SetUp();
        if (HasFatalFailure()) return;
        python_ = websockets_python();
        if (python_.empty()) GTEST_SKIP() << "python3 websockets is missing";
        support::write_file(temp_.path() / "client.py", kClient);
        // A core daemon that cannot be started: a plain file without execute rights.
        support::write_file(temp_.path() / "tavro-core", "not a program\n");
        ::chmod((temp_.path() / "tavro-core").c_str(), 0644);
        std::vector<std::string> extra;
        if (!tls()) extra.push_back("--insecure");
        ASSERT_NO_FATAL_FAILURE(start(extra, {{"VESK_TAVRO_PATH", testing::FakeTavro::program()},
                                              {"FAKE_TAVRO_LOG", fake_.log_path()},
                                              {"FAKE_TAVRO_SCENARIO", fake_.scenario_path()},
                                              {"VESK_CORE_PATH", (temp_.path() / "tavro-core").string()},
                                              {"COMSPEC", "/bin/sh"}}));
        // A code from `vesk pair`, redeemed over TLS where the gateway speaks it.
        token_ = support::pair_device(VESK_BINARY, home(), serve_->port(), "e2e phone", tls()).token;
        ASSERT_FALSE(token_.empty());
    }
    bool tls() const { return GetParam(); }
    std::string url(const std::string& query) const {
        return std::string(tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(serve_->port()) + "/ws?" +
               query + "&token=" + token_;
    }

    support::RunOutcome python(const std::vector<std::string>& args, const std::string& tag) {
        std::vector<std::string> all{(temp_.path() / "client.py").string()};
        all.insert(all.end(), args.begin(), args.end());
        std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", home().string()}};
        return support::run_to_end(python_, all, env, temp_.path(), tag);
    }

    // One terminal socket from the python client: what it typed first (a text message, or
    // ""), how long it then did not read, and for a listing the number of its lines.
    nlohmann::json terminal(const std::string& query, const std::string& typed, const std::string& pause = "0",
                            const std::string& lines = "") {
        const auto run = python({url(query), tls() ? "1" : "", typed, pause == "0" ? "" : pause, lines},
                                "terminal");
        EXPECT_EQ(run.status, 0) << run.err;
        try {
            return nlohmann::json::parse(run.out);
        } catch (const std::exception&) {
            ADD_FAILURE() << "client said: " << run.out << run.err;
            return nlohmann::json::object();
        }
    }

    bool logged(const std::string& line) {
        return serve_->child().wait_for_output(line + "\n", 10000ms);
    }

    testing::FakeTavro fake_;
    std::string python_;
    std::string token_;
};

TEST_P(WsTerminalEndToEnd, AShellAnswersThenExitAndClose1000) {
    const auto got = terminal("session=shell&cols=80&rows=24", R"({"t":"i","d":"echo h''i; exit\r"})");
    EXPECT_NE(got["output"].get<std::string>().find("hi\r\n"), std::string::npos) << got.dump();
    EXPECT_EQ(got["text"], R"({"t": "exit"})");
    EXPECT_EQ(got["close"], 1000);
    EXPECT_TRUE(logged("terminal open: session=shell argv=['/bin/sh']"));
    EXPECT_TRUE(logged("terminal closed: session=shell"));
}

TEST_P(WsTerminalEndToEnd, APaneOfTheFakeTavro) {
    fake_.script(nlohmann::ordered_json::object(),
                 {{"control", {{"steps", {{{"frame", "pane output"}}, {{"closed", "detached"}}}}, {"then", "exit"}}}});
    const auto got = terminal("session=pane:p1&cols=100&rows=30", "");
    EXPECT_NE(got["output"].get<std::string>().find("pane output"), std::string::npos) << got.dump();
    EXPECT_EQ(got["text"], R"({"t": "exit", "reason": "detached"})");
    EXPECT_EQ(got["close"], 1000);
    EXPECT_TRUE(logged("terminal open: session=pane:p1 argv=['tavro terminal session control', 'p1']"));
    EXPECT_TRUE(logged("terminal closed: session=pane:p1"));
}

TEST_P(WsTerminalEndToEnd, ATerminalThatCannotStart) {
    const auto got = terminal("session=core:host/t1", "");
    ASSERT_TRUE(got["text"].is_string()) << got.dump();
    const auto error = nlohmann::json::parse(got["text"].get<std::string>());
    EXPECT_EQ(error["t"], "error");
    EXPECT_NE(error["m"].get<std::string>().find("Permission denied"), std::string::npos) << got.dump();
    EXPECT_EQ(got["close"], 1011);
    EXPECT_TRUE(logged("terminal open: session=core:host/t1 argv=['" + (temp_.path() / "tavro-core").string() +
                       "', 'attach', 'host/t1', '--history', '500']"));
}

// The phone's client stops reading for five seconds while the shell prints 1,500,000 lines
// (far more than the queue, the socket buffers and the client's own buffers hold together):
// every line arrives, in order.
TEST_P(WsTerminalEndToEnd, APhoneThatStopsReadingLosesNothing) {
    const auto got = terminal("session=shell&cols=200", R"({"t":"i","d":"stty -echo; seq 1 1500000; exit\r"})",
                              "5", "1500000");
    EXPECT_EQ(got["intact"], true) << got.dump();
    EXPECT_EQ(got["text"], R"({"t": "exit"})");
    EXPECT_EQ(got["close"], 1000);
}

// /proc of the gateway: its threads and open descriptors.
std::size_t entries(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// The raw client speaks plain HTTP only.
class WsTerminalPlainEndToEnd : public WsTerminalEndToEnd {};

TEST_P(WsTerminalPlainEndToEnd, NothingOfATerminalOutlivesItsVanishedPhone) {
    const fs::path proc = "/proc/" + std::to_string(serve_->child().pid());
    const std::size_t threads_before = entries(proc / "task");
    const std::size_t fds_before = entries(proc / "fd");
    ASSERT_GT(threads_before, 0u);

    for (int round = 0; round < 3; ++round) {
        support::WsPeer phone = support::WsPeer::connect(serve_->port());
        ASSERT_TRUE(phone.connected());
        const std::string head = phone.handshake("/ws?session=shell&token=" + token_);
        // The switching answer is exactly these four lines.
        ASSERT_EQ(head,
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
        ASSERT_TRUE(phone.send_text(R"({"t":"i","d":"echo P''ID=$$.; sleep 600\r"})"));
        std::string output;
        int pid = 0;
        while (pid == 0) {
            auto message = phone.read_message();
            ASSERT_TRUE(message) << output;
            output += message->payload;
            const auto at = output.find("PID=");
            if (at != std::string::npos && output.find('.', at) != std::string::npos) pid = std::stoi(output.substr(at + 4));
        }
        EXPECT_EQ(::kill(pid, 0), 0);
        phone.close();  // no Close frame: the phone is simply gone
        EXPECT_TRUE(eventually([pid] { return ::kill(pid, 0) != 0; }, kPatience)) << "the shell " << pid << " still runs";
    }
    EXPECT_TRUE(logged("terminal closed: session=shell"));
    // Blocking-pool threads started meanwhile end after their idle time; the terminals' own
    // threads and descriptors are gone before that.
    EXPECT_TRUE(eventually([&] { return entries(proc / "task") <= threads_before; }, 60s))
        << entries(proc / "task") << " threads, " << threads_before << " before";
    EXPECT_TRUE(eventually([&] { return entries(proc / "fd") <= fds_before; }, kPatience))
        << entries(proc / "fd") << " descriptors, " << fds_before << " before";
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsTerminalEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });
INSTANTIATE_TEST_SUITE_P(PlainOnly, WsTerminalPlainEndToEnd, ::testing::Values(false));

}  // namespace
}  // namespace vesk
