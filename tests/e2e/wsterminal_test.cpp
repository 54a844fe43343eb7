// The terminal socket through a real `vesk serve` on loopback, driven by a real WebSocket
// client (python3's websockets) and by a raw one: a shell, a pane of the fake tavro, a
// terminal that cannot start, a phone that stops reading, over plain HTTP and over TLS, the
// log lines, and what is left of a terminal after its phone vanished.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "support/pairing.h"
#include "support/proc.h"
#include "support/serve_fixture.h"
#include "support/serve_process.h"
#include "support/strings.h"
#include "support/temp_home.h"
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
        const auto paired = support::pair_device(VESK_BINARY, home(), serve_->port(), "e2e phone", tls());
        token_ = paired.token;
        device_ = paired.device;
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
    std::string device_;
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

// A raw phone on a shell: the shell's pid, once it has printed it.
struct ShellPhone {
    support::WsPeer peer;
    int shell = 0;
    std::string output;
};

ShellPhone open_shell(std::uint16_t port, const std::string& token) {
    ShellPhone phone{support::WsPeer::connect(port), 0, {}};
    EXPECT_TRUE(phone.peer.connected());
    EXPECT_TRUE(phone.peer.handshake("/ws?session=shell&token=" + token).starts_with("HTTP/1.1 101 "));
    EXPECT_TRUE(phone.peer.send_text(R"({"t":"i","d":"echo P''ID=$$.\r"})"));
    while (phone.shell == 0) {
        auto message = phone.peer.read_message();
        if (!message) {
            ADD_FAILURE() << "no pid from the shell: " << phone.output;
            return phone;
        }
        phone.output += message->payload;
        const auto at = phone.output.find("PID=");
        if (at != std::string::npos && phone.output.find('.', at) != std::string::npos) {
            phone.shell = std::stoi(phone.output.substr(at + 4));
        }
    }
    return phone;
}

// The first text message after what the terminal printed, then the Close; how long it took.
struct Ending {
    std::optional<std::string> text;
    std::optional<std::uint16_t> close;
    std::chrono::milliseconds after{0};
};

Ending read_ending(support::WsPeer& peer, std::chrono::milliseconds limit) {
    Ending ending;
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ending;
        auto frame = peer.read_message(left);
        if (!frame) return ending;
        if (frame->opcode == 1 && !ending.text) {
            ending.text = frame->payload;
            ending.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        }
        if (frame->opcode == 8) {
            ending.close = support::ws_close_code(*frame);
            return ending;
        }
    }
}

// Reads terminal output until it holds `part`; false when the socket ends or `limit` passes.
bool read_until_output_text(support::WsPeer& peer, std::string& output, const std::string& part,
                            std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (output.find(part) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto message = peer.read_message(left);
        if (!message || message->opcode == 8) return false;
        output += message->payload;
    }
    return true;
}

constexpr const char* kUnpaired = R"({"t": "error", "m": "this device is no longer paired"})";
// A revocation saved by another process is seen within 5 s; the rest is the margin of a
// loaded machine.
constexpr auto kRevocationLimit = 10s;

// `vesk devices --revoke` from another process while the socket is open: the socket says so,
// closes with 1008, and the shell is gone, as on any other close.
TEST_P(WsTerminalPlainEndToEnd, ADeviceRevokedFromTheCommandLineLosesItsOpenTerminal) {
    ShellPhone phone = open_shell(serve_->port(), token_);
    ASSERT_GT(phone.shell, 0);
    const auto revoked = support::run_to_end(VESK_BINARY, {"devices", "--revoke=" + device_},
                                             support::private_home_env(home()), home(), "revoke");
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    const Ending ending = read_ending(phone.peer, kRevocationLimit);
    EXPECT_EQ(ending.text, std::optional<std::string>(kUnpaired));
    EXPECT_EQ(ending.close, std::optional<std::uint16_t>(1008));
    std::printf("revoked by another process: the socket heard it after %lld ms\n",
                static_cast<long long>(ending.after.count()));
    EXPECT_TRUE(eventually([&] { return ::kill(phone.shell, 0) != 0; }, kPatience));
    EXPECT_TRUE(logged("terminal closed: session=shell"));
    // A phone that never answers the Close loses the connection all the same.
    EXPECT_TRUE(phone.peer.wait_closed(20s));
}

// A revocation through the API ends the other device's open terminal at once; a device whose
// `expires` passes while its terminal is open loses it too.
TEST_P(WsTerminalPlainEndToEnd, RevokedThroughTheApiOrExpiredWhileOpen) {
    const auto other = support::pair_device(VESK_BINARY, home(), serve_->port(), "second phone");
    ASSERT_FALSE(other.token.empty());
    ShellPhone phone = open_shell(serve_->port(), token_);
    const std::string body = R"({"id": ")" + device_ + R"("})";
    support::RawConnection api(serve_->port());
    api.send("POST /api/devices/revoke HTTP/1.1\r\nAuthorization: Bearer " + other.token +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body);
    ASSERT_TRUE(api.read_until_count("\"ok\": true", 1, 10s).bytes.starts_with("HTTP/1.1 200 "));
    const Ending revoked = read_ending(phone.peer, kRevocationLimit);
    EXPECT_EQ(revoked.text, std::optional<std::string>(kUnpaired));
    EXPECT_EQ(revoked.close, std::optional<std::uint16_t>(1008));
    std::printf("revoked through the API: the socket heard it after %lld ms\n",
                static_cast<long long>(revoked.after.count()));
    phone.peer.send_close(1000);

    // The second device's own record expires a few seconds from now, written by another
    // process the way a save does it.
    ShellPhone expiring = open_shell(serve_->port(), other.token);
    const auto edited = support::run_to_end(
        "/usr/bin/python3",
        {"-c",
         "import json, os, sys, time\n"
         "p = sys.argv[1]\n"
         "d = json.load(open(p))\n"
         "for dev in d['devices']: dev['expires'] = int(time.time()) + 3\n"
         "t = os.path.join(os.path.dirname(p), '.edit.tmp')\n"
         "fd = os.open(t, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
         "os.write(fd, json.dumps(d, indent=2).encode())\n"
         "os.close(fd)\n"
         "os.replace(t, p)\n",
         (support::config_dir(home()) / "state.json").string()},
        support::private_home_env(home()), home(), "expire");
    ASSERT_EQ(edited.status, 0) << edited.err;
    const Ending expired = read_ending(expiring.peer, 3s + kRevocationLimit);
    EXPECT_EQ(expired.text, std::optional<std::string>(kUnpaired));
    EXPECT_EQ(expired.close, std::optional<std::uint16_t>(1008));
    EXPECT_TRUE(eventually([&] { return ::kill(expiring.shell, 0) != 0; }, kPatience));
}

// The gateway's processor time so far (user and system), from /proc.
std::chrono::milliseconds cpu_time(int pid) {
    const std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Watching the devices of idle sockets costs no measurable processor time: one look at the
// state file's stamp per interval for all of them, no polling per socket.
TEST_P(WsTerminalPlainEndToEnd, AHundredIdleSocketsCostNoProcessorTime) {
    constexpr int kSockets = 100;
    constexpr auto kWatch = 10s;
    std::vector<ShellPhone> phones;
    for (int i = 0; i < kSockets; ++i) {
        phones.push_back(open_shell(serve_->port(), token_));
        ASSERT_GT(phones.back().shell, 0) << i;
    }
    std::this_thread::sleep_for(2s);  // the shells settled
    const int gateway = serve_->child().pid();
    const auto before = cpu_time(gateway);
    std::this_thread::sleep_for(kWatch);
    const auto used = cpu_time(gateway) - before;
    std::printf("%d idle sockets: the gateway used %lld ms of processor time in %lld s\n", kSockets,
                static_cast<long long>(used.count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWatch).count()));
    // Polling per socket, or busy waiting, would show here; a clock tick or two would not.
    EXPECT_LT(used, std::chrono::duration_cast<std::chrono::milliseconds>(kWatch) / 50);
}

// A pane of tavro is released when its device goes, never killed.
TEST_P(WsTerminalPlainEndToEnd, ARevokedPaneIsReleased) {
    fake_.script(nlohmann::ordered_json::object(), {{"control", {{"steps", {{{"frame", "pane up"}}}}}}});
    support::WsPeer peer = support::WsPeer::connect(serve_->port());
    ASSERT_TRUE(peer.handshake("/ws?session=pane:p1&token=" + token_).starts_with("HTTP/1.1 101 "));
    std::string output;
    while (output.find("pane up") == std::string::npos) {
        auto message = peer.read_message();
        ASSERT_TRUE(message) << output;
        output += message->payload;
    }
    const auto revoked = support::run_to_end(VESK_BINARY, {"devices", "--revoke=" + device_},
                                             support::private_home_env(home()), home(), "revoke");
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    const Ending ending = read_ending(peer, kRevocationLimit);
    EXPECT_EQ(ending.text, std::optional<std::string>(kUnpaired));
    EXPECT_EQ(ending.close, std::optional<std::uint16_t>(1008));
    // The control child got its release and left by itself.
    EXPECT_TRUE(eventually([&] {
        const std::string log = support::read_file(fake_.log_path() + ".control");
        return log.find("terminal.release") != std::string::npos &&
               log.find(R"("event": "exit")") != std::string::npos;
    }, kPatience)) << support::read_file(fake_.log_path() + ".control");
}

// The pane's control child killed by a signal halfway through a frame line: the half line is
// never shown, the phone gets the closing line that fits what came before (none after output,
// the last error text, without its "tavro: ", when nothing came) and the exit message, and the child is reaped.
TEST_P(WsTerminalPlainEndToEnd, AControlChildKilledInTheMiddleOfAFrame) {
    struct Case {
        const char* what;
        bool output_first;
        std::string ending;  // the output after the pane's own
    };
    const std::vector<Case> cases{
        {"after output", true, ""},
        {"before any output", false, "\r\n\x1b[2m打不开窗格 p1：lost the pane\x1b[0m\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::ordered_json steps = nlohmann::ordered_json::array();
        if (c.output_first) steps.push_back({{"frame", "pane output"}});
        steps.push_back({{"stderr", "tavro: lost the pane\n"}});
        // Half of {"type": "terminal.frame", "bytes": "aGFsZiBhIGZyYW1l"}.
        steps.push_back({{"raw_hex", "7b2274797065223a20227465726d696e616c2e6672616d65222c20226279746573223a2022614746"}});
        steps.push_back({{"mark", "cut"}});
        fake_.script(nlohmann::ordered_json::object(), {{"control", {{"steps", steps}, {"then", "hang"}}}});
        std::error_code ignored;
        fs::remove(fake_.log_path() + ".control", ignored);

        support::WsPeer peer = support::WsPeer::connect(serve_->port());
        ASSERT_TRUE(peer.handshake("/ws?session=pane:p1&token=" + token_).starts_with("HTTP/1.1 101 "));
        int child = 0;
        ASSERT_TRUE(eventually([&] {
            for (const auto& line : support::split_lines(support::read_file(fake_.log_path() + ".control"))) {
                const auto entry = nlohmann::json::parse(line, nullptr, false);
                if (entry.is_object() && entry.value("event", "") == "mark") child = entry.value("pid", 0);
            }
            return child != 0;
        }, kPatience));
        ASSERT_EQ(::kill(child, SIGKILL), 0);

        std::string output;
        std::optional<std::string> text;
        std::optional<std::uint16_t> close;
        while (!close) {
            auto frame = peer.read_message(kPatience);
            ASSERT_TRUE(frame) << output;
            if (frame->opcode == 2) output += frame->payload;
            if (frame->opcode == 1 && !text) text = frame->payload;
            if (frame->opcode == 8) close = support::ws_close_code(*frame);
        }
        EXPECT_EQ(output, (c.output_first ? std::string("pane output") : std::string()) + c.ending);
        EXPECT_EQ(text, std::optional<std::string>(R"({"t": "exit"})"));
        EXPECT_EQ(close, std::optional<std::uint16_t>(1000));
        EXPECT_TRUE(eventually([child] { return !support::process_state(child).has_value(); }, kPatience))
            << "the killed control child " << child << " was not reaped";
    }
    EXPECT_TRUE(logged("terminal closed: session=pane:p1"));
}

// 64 MiB typed while the shell does not read: the gateway holds about 1 MiB of it and lets
// the phone's TCP window hold the rest; every byte arrives once the shell reads.
TEST_P(WsTerminalPlainEndToEnd, InputToAShellThatDoesNotReadIsHeldBackNotStored) {
    constexpr std::size_t kInput = 64 * 1024 * 1024;
    constexpr std::size_t kMargin = 20 * 1024 * 1024;
    ShellPhone phone = open_shell(serve_->port(), token_);
    ASSERT_GT(phone.shell, 0);
    const int gateway = serve_->child().pid();
    auto resident = [gateway] { return support::resident_bytes(gateway); };
    ASSERT_TRUE(phone.peer.send_text(R"({"t":"i","d":"stty raw -echo; sleep 8; head -c )" +
                                     std::to_string(kInput) + R"( | wc -c\r"})"));
    std::this_thread::sleep_for(1s);
    const std::size_t before = resident();
    std::atomic<bool> sent{false};
    std::thread typist([&] {
        const std::string chunk(64 * 1024, 'k');
        for (std::size_t n = 0; n < kInput; n += chunk.size()) {
            if (!phone.peer.send_binary(chunk)) return;
        }
        sent = true;
    });
    std::size_t peak = before;
    for (int i = 0; i < 12; ++i) {  // while the shell sleeps
        std::this_thread::sleep_for(500ms);
        peak = std::max<std::size_t>(peak, resident());
    }
    EXPECT_FALSE(sent.load()) << "the gateway took all the input while the shell slept";
    std::printf("typed input: resident memory %zu KiB before, at most %zu KiB while the shell slept\n",
                before / 1024, peak / 1024);
    EXPECT_LT(peak, before + kMargin);
    std::string output;
    const bool counted = read_until_output_text(phone.peer, output, std::to_string(kInput), 120s);
    if (!counted) ::shutdown(phone.peer.fd(), SHUT_RDWR);  // lets a typist that is stuck go
    typist.join();
    EXPECT_TRUE(sent.load());
    EXPECT_TRUE(counted) << output.substr(output.size() > 200 ? output.size() - 200 : 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsTerminalEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });
INSTANTIATE_TEST_SUITE_P(PlainOnly, WsTerminalPlainEndToEnd, ::testing::Values(false));

}  // namespace
}  // namespace vesk
