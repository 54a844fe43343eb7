#include "terminal/panestream.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "fakes/fake_tavro.h"
#include "runtime/runtime.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::FakeTavro;

constexpr auto kPatience = 30s;  // how long a test waits for something that must happen

std::string dim(const std::string& message) { return "\r\n\x1b[2m" + message + "\x1b[0m\r\n"; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

bool process_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// What a stream hands its caller: the output chunks and the exit callbacks.
class Recorder {
public:
    static std::shared_ptr<Recorder> make() { return std::make_shared<Recorder>(); }

    OutputSubscriber subscriber(std::shared_ptr<Recorder> self) {
        return [self](OutputChunk chunk) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->bytes_ += chunk.size();
            if (self->keep_) self->chunks_.push_back(std::move(chunk));
            self->cv_.notify_all();
        };
    }
    ExitCallback on_exit(std::shared_ptr<Recorder> self) {
        return [self] {
            std::lock_guard<std::mutex> lock(self->mutex_);
            ++self->exits_;
            self->cv_.notify_all();
        };
    }
    bool wait_exit() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] { return exits_ > 0; });
    }
    std::vector<std::string> chunks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return chunks_;
    }
    std::size_t bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    int exits() {
        std::lock_guard<std::mutex> lock(mutex_);
        return exits_;
    }
    void keep_chunks(bool keep) { keep_ = keep; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> chunks_;
    std::size_t bytes_ = 0;
    int exits_ = 0;
    bool keep_ = true;
};

// A gate held shut until the test opens it; counts how often the stream asked.
struct TestGate {
    std::atomic<bool> open{false};
    std::atomic<int> calls{0};
    static OutputGate make(std::shared_ptr<TestGate> g) {
        return [g]() -> awaitable<void> {
            g->calls.fetch_add(1);
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer timer(ex);
            while (!g->open.load()) {
                timer.expires_after(5ms);
                co_await timer.async_wait(use_awaitable);
            }
        };
    }
};

class PaneStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = Runtime::build(RuntimeOptions{2});
        ASSERT_TRUE(built.ok());
        rt_ = built.release_value();
    }
    void TearDown() override { rt_->shutdown(); }

    // The control child's behaviour (see tavro_control.py).
    void control(const ordered_json& conf) { fake_.script(ordered_json::object(), {{"control", conf}}); }

    std::vector<ordered_json> events() const {
        std::vector<ordered_json> out;
        std::ifstream in(fake_.log_path() + ".control");
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) out.push_back(ordered_json::parse(line));
        }
        return out;
    }
    std::vector<ordered_json> events_of(const std::string& role, const std::string& event) const {
        std::vector<ordered_json> out;
        for (auto& e : events()) {
            if (e["role"] == role && e["event"] == event) out.push_back(e);
        }
        return out;
    }
    // The input lines the control child received, in order.
    std::vector<std::string> inputs() const {
        std::vector<std::string> out;
        for (auto& e : events_of("control", "input")) out.push_back(e["line"].get<std::string>());
        return out;
    }
    int pid_of(const std::string& role) const {
        auto starts = events_of(role, "start");
        return starts.empty() ? -1 : starts.back()["pid"].get<int>();
    }
    // What the release child received in all (its last "received" record).
    std::optional<std::string> release_received() const {
        auto got = events_of("release", "received");
        if (got.empty()) return std::nullopt;
        std::string hex = got.back()["hex"].get<std::string>();
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }

    std::shared_ptr<PaneStream> open(const std::string& pane = "p1", std::int64_t cols = 80,
                                     std::int64_t rows = 24) {
        return open_pane_stream(FakeTavro::program(), pane, cols, rows);
    }

    FakeTavro fake_;
    std::unique_ptr<Runtime> rt_;
};

std::string input_line(const std::string& bytes) {
    return "{\"type\":\"terminal.input\",\"bytes\":\"" + base64_encode(bytes) + "\"}\n";
}
const std::string kFirstLine = "{\"type\":\"terminal.input\",\"bytes\":\"\"}\n";
const std::string kRelease = "{\"type\":\"terminal.release\"}\n";

// ---- The line protocol ----

TEST(PaneLineTest, EachLineByTheTable) {
    using K = PaneLine::Kind;
    struct Case {
        std::string line;
        K kind;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aGVsbG8=\"}\n", K::Frame, "hello"},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aGVsbG8=\"}\r\n", K::Frame, "hello"},
        {"  {\"bytes\":\"AP8=\",\"type\":\"terminal.frame\"} \n", K::Frame, std::string("\0\xff", 2)},
        // Blanks, line breaks and other stray characters between the base64 characters
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aGV s\\nbG\\t8*=\"}\n", K::Frame, "hello"},
        // The shape every tavro frame has, and its near misses.
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aGk=\"} \t\r\n", K::Frame, "hi"},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aGk=\"}", K::Frame, "hi"},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aGk=\"}x\n", K::Skip, ""},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aG\tk=\"}\n", K::Skip, ""},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aG\\u006b=\"}\n", K::Frame, "hi"},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aG\xc3\xa9k=\"}\n", K::Frame, "hi"},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aGk=\",\"seq\":1}\n", K::Frame, "hi"},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aGk=\"}\n{}", K::Skip, ""},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aGVsbG8\"}\n", K::End, ""},   // padding missing
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aGVsbG9=\"}\n", K::End, ""},  // trailing bits
        {"{\"type\":\"terminal.frame\",\"bytes\":\"=aGk\"}\n", K::End, ""},
        // Not JSON (a raw control character in the text): skipped, even where the frame text
        // would fail to decode before the control character is reached.
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aGk=aGk\x01\"}\n", K::Skip, ""},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"aGk=aGk\x01=\"}\n", K::Skip, ""},
        {"{\"type\":\"terminal.frame\",\"bytes\":\"\"}\n", K::Skip, ""},
        {"{\"type\":\"terminal.frame\",\"bytes\":\" \\n \"}\n", K::Skip, ""},
        {"{\"type\":\"terminal.frame\"}\n", K::Skip, ""},
        {"{\"type\":\"terminal.frame\",\"bytes\":5}\n", K::Skip, ""},
        {"not json\n", K::Skip, ""},
        {"\n", K::Skip, ""},
        {"{\"type\":\"terminal.frame\",\n", K::Skip, ""},
        {"[1,2]\n", K::End, ""},
        {"3\n", K::End, ""},
        {"\"terminal.frame\"\n", K::End, ""},
        {"null\n", K::End, ""},
        {"{\"bytes\":\"aGk=\"}\n", K::Skip, ""},
        {"{\"type\":7,\"bytes\":\"aGk=\"}\n", K::Skip, ""},
        {"{\"type\":\"terminal.other\",\"bytes\":\"aGk=\"}\n", K::Skip, ""},
        {"{\"type\":\"terminal.closed\",\"reason\":\"detached\"}\n", K::Closed, "detached"},
        {"{\"type\":\"terminal.closed\",\"reason\":\"\\u00e9t\\u00e9 \"}\n", K::Closed, "\xc3\xa9t\xc3\xa9 "},
        {"{\"type\":\"terminal.closed\"}\n", K::Closed, ""},
        {"{\"type\":\"terminal.closed\",\"reason\":null}\n", K::Closed, ""},
        {"{\"type\":\"terminal.closed\",\"reason\":false}\n", K::Closed, ""},
        {"{\"type\":\"terminal.closed\",\"reason\":true}\n", K::Closed, "true"},
        {"{\"type\":\"terminal.closed\",\"reason\":0}\n", K::Closed, "0"},
        {"{\"type\":\"terminal.closed\",\"reason\":1.5}\n", K::Closed, "1.5"},
        {"{\"type\":\"terminal.closed\",\"reason\":[1, \"\\u00e9\"]}\n", K::Closed, "[1,\"\xc3\xa9\"]"},
        {"{\"type\":\"terminal.closed\",\"reason\":{\"a\" : {}}}\n", K::Closed, "{\"a\":{}}"},
    };
    for (const auto& c : cases) {
        PaneLine got = parse_pane_line(c.line);
        EXPECT_EQ(got.kind, c.kind) << c.line;
        EXPECT_EQ(got.data, c.data) << c.line;
    }
}

// The one-pass frame decoder answers as the strict decoder does on the filtered text.
TEST(PaneLineTest, FrameDecodingMatchesStrictBase64) {
    auto reference = [](std::string_view text) -> std::optional<std::string> {
        std::string kept;
        for (char c : text) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') kept.push_back(c);
        }
        auto decoded = base64_decode(kept);
        if (!decoded) return std::nullopt;
        return *decoded;
    };
    std::vector<std::string> texts = {"", "=", "==", "===", "====", "QQ==", "QQ=", "QQ", "QR==", "QUI=", "QUJ=",
                                      "QUJD", "QUJDRA==", "Q=Q=", "QUJD=", "QU=JD", "QUJDR", "Q Q = =", "\xff\x80QUJD",
                                      "QU\nJD\r\n", "QUJD====", "A", "AB", "ABC", "////", "+/+/", "-_-_"};
    // Random texts over a small alphabet reach every padding and length case.
    const std::string alphabet = "AQgw+/= \n-";
    std::uint32_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        std::string t;
        for (int n = static_cast<int>((seed = seed * 1103515245 + 12345) >> 16) % 14; n > 0; --n) {
            t.push_back(alphabet[((seed = seed * 1103515245 + 12345) >> 16) % alphabet.size()]);
        }
        texts.push_back(t);
    }
    for (const auto& t : texts) EXPECT_EQ(decode_frame_bytes(t), reference(t)) << t;
    std::string raw;
    for (int i = 0; i < 4096; ++i) raw.push_back(static_cast<char>(i * 7));
    EXPECT_EQ(decode_frame_bytes(base64_encode(raw)), raw);
}

TEST(PaneLineTest, StandardErrorLines) {
    struct Case {
        std::string raw;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"tavro: pane not found\n", "pane not found"},
        {"  tavro: x \r\n", "x"},
        {"tavro:x\n", "tavro:x"},
        {"tavro: \n", "tavro:"},
        {"plain words", "plain words"},
        {" \t\r\n", std::nullopt},
        {"", std::nullopt},
        {"bad \xff byte\n", "bad \xef\xbf\xbd byte"},
        {"\xe3\x80\x80wide space\xe3\x80\x80\n", "wide space"},
    };
    for (const auto& c : cases) EXPECT_EQ(pane_stderr_text(c.raw), c.kept) << c.raw;
}

TEST(PaneLineTest, FinalMessageFirstMatchingRow) {
    using Tail = std::vector<std::string>;
    struct Case {
        std::string reason;
        Tail tail;
        bool output_seen;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {"taken over", {}, false, "这个窗格已在另一台设备上打开。"},
        {"pane was taken over by x", {"pane not found"}, true, "这个窗格已在另一台设备上打开。"},
        {"pane not found", {}, true, "找不到窗格 p1，可能已经关闭。"},
        {"", {"a", "session not found here"}, true, "找不到窗格 p1，可能已经关闭。"},
        {"", {}, false, std::nullopt},
        {"detached", {}, false, std::nullopt},
        {"", {"boom"}, true, std::nullopt},
        {"detached", {"boom"}, true, std::nullopt},
        {"kaput", {}, false, "窗格已断开：kaput"},
        {"kaput", {"boom"}, true, "窗格已断开：kaput"},
        {"Detached", {}, true, "窗格已断开：Detached"},
        {"", {"first", "last"}, false, "打不开窗格 p1：last"},
        {"kaput", {"boom"}, false, "打不开窗格 p1：boom"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pane_final_message(c.reason, c.tail, c.output_seen, "p1"), c.message) << c.reason;
    }
    // The pane id comes from the phone: it reaches the terminal without control characters.
    EXPECT_EQ(pane_final_message("not found", {}, false, "p\x1b[2J"),
              std::optional<std::string>("找不到窗格 p\xef\xbf\xbd[2J，可能已经关闭。"));
    EXPECT_EQ(pane_final_line("x"), "\r\n\x1b[2mx\x1b[0m\r\n");
}

// ---- The stream object ----

TEST(PaneStreamSizeTest, ClampedAtOpenAndResize) {
    struct Case {
        std::int64_t cols, rows;
        std::uint16_t want_cols, want_rows;
    };
    for (const Case& c : std::vector<Case>{{1, 301, 2, 300}, {10000, -5, 500, 2}, {80, 24, 80, 24}}) {
        auto s = open_pane_stream("", "p1", c.cols, c.rows);
        EXPECT_EQ(s->terminal_size(), (TerminalSize{c.want_cols, c.want_rows}));
    }
    auto s = open_pane_stream("", "p1", 80, 24);
    for (const Case& c : std::vector<Case>{{0, 0, 2, 2}, {501, 301, 500, 300}, {-7, 1000, 2, 300}}) {
        s->resize(c.cols, c.rows);
        EXPECT_EQ(s->terminal_size(), (TerminalSize{c.want_cols, c.want_rows}));
    }
    EXPECT_EQ(pane_stream_reason(*s), "");
    s->close();
    s->close();
}

// Everything the gateway says reaches the child in order, the first line before all; a close
// while attached sends the release, and the release child then gets exactly that one line.
TEST_F(PaneStreamTest, InputLinesInOrderThenReleaseOnClose) {
    control({{"steps", ordered_json::array()}, {"then", "wait_release"}});
    auto stream = open("p1", 10000, -5);
    // Before start: queued and sent once the child runs.
    stream->write("");
    stream->write("ls\n");
    stream->resize(120, 40);
    stream->resize(120, 40);      // unchanged: nothing
    stream->scroll(true, 3, 2);
    auto rec = Recorder::make();
    ASSERT_TRUE(stream->start(rec->subscriber(rec), rec->on_exit(rec)).ok());
    ASSERT_TRUE(eventually([&] { return inputs().size() >= 5; }));
    // After the child runs.
    stream->write(std::string("\xe9\x00\n", 3));
    stream->resize(1000, 1000);
    stream->resize(600, 400);     // clamps to the stored 500 x 300: nothing
    stream->resize(0, 0);
    stream->scroll(true, 0, 0);
    stream->scroll(false, 999, 99);
    stream->write("");
    std::vector<std::string> want = {
        kFirstLine,
        input_line("ls\n"),
        "{\"type\":\"terminal.resize\",\"cols\":120,\"rows\":40}\n",
        "{\"type\":\"terminal.scroll\",\"direction\":\"up\",\"lines\":3}\n",
        "{\"type\":\"terminal.scroll\",\"direction\":\"up\",\"lines\":3}\n",
        input_line(std::string("\xe9\x00\n", 3)),
        "{\"type\":\"terminal.resize\",\"cols\":500,\"rows\":300}\n",
        "{\"type\":\"terminal.resize\",\"cols\":2,\"rows\":2}\n",
        "{\"type\":\"terminal.scroll\",\"direction\":\"up\",\"lines\":1}\n",
    };
    for (int i = 0; i < 30; ++i) want.push_back("{\"type\":\"terminal.scroll\",\"direction\":\"down\",\"lines\":500}\n");
    ASSERT_TRUE(eventually([&] { return inputs().size() >= want.size(); }));
    stream->close();
    stream->close();
    want.push_back(kRelease);
    ASSERT_TRUE(rec->wait_exit());
    ASSERT_TRUE(eventually([&] { return !events_of("release", "exit").empty(); }));
    EXPECT_EQ(inputs(), want);
    for (const auto& line : inputs()) {
        for (char c : line) EXPECT_TRUE((c > ' ' && c < 0x7f) || c == '\n') << line;
    }

    // The command lines: the control child with the size stored when it started, the release
    // child with the pane alone.
    auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"terminal", "session", "control", "p1", "--takeover",
                                                  "--cols", "120", "--rows", "40"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"terminal", "session", "control", "p1"}));
    EXPECT_EQ(release_received(), kRelease);
    // Closed by the user: no final line.
    EXPECT_TRUE(rec->chunks().empty());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec->exits(), 1);
}

// Frames arrive decoded and in order; lines the table skips are skipped; the stream keeps
// running after its caller let it go.
TEST_F(PaneStreamTest, FramesDeliveredDecoded) {
    control({{"steps", {{{"frame", "hello "}},
                        {{"frame_hex", "00ff1b5b306d0d0a"}},
                        {{"frame_b64", "d2 9y\nbGQ="}},
                        {{"frame", ""}},
                        {{"raw", "{\"type\":\"terminal.bell\",\"bytes\":\"aGk=\"}"}},
                        {{"raw", "{\"bytes\":\"aGk=\"}"}},
                        {{"raw", "this is not json"}},
                        {{"raw", ""}},
                        {{"raw_hex", "7b2274797065223a227465726d696e616c2e6672616d65222c226279746573223a224953453d227d0d0a"}},
                        {{"closed", "detached"}},
                        {{"frame", "never"}}}},
             {"then", "exit"}});
    auto rec = Recorder::make();
    std::weak_ptr<PaneStream> weak;
    {
        auto stream = open();
        weak = stream;
        ASSERT_TRUE(stream->start(rec->subscriber(rec), rec->on_exit(rec)).ok());
    }
    ASSERT_TRUE(rec->wait_exit());
    EXPECT_EQ(rec->chunks(), (std::vector<std::string>{"hello ", std::string("\0\xff\x1b[0m\r\n", 8), "world", "!!"}));
    // The reader is done with the stream once its child waiter has let go too.
    ASSERT_TRUE(eventually([&] { return weak.expired(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec->exits(), 1);
}

// How the attachment ended, as the phone reads it in its terminal.
TEST_F(PaneStreamTest, EndsWithTheMatchingDimLine) {
    struct Case {
        std::string name;
        ordered_json steps;
        std::vector<std::string> chunks;
        std::string reason;
    };
    const std::string filler(1 << 20, 'e');
    const std::vector<Case> cases = {
        {"taken over", {{{"closed", "taken over"}}}, {dim("这个窗格已在另一台设备上打开。")}, "taken over"},
        {"not found on stderr", {{{"stderr", "tavro: pane p1 not found\n"}}},
         {dim("找不到窗格 p1，可能已经关闭。")}, ""},
        {"other stderr", {{{"stderr", "tavro: no server running\n"}}},
         {dim("打不开窗格 p1：no server running")}, ""},
        {"output then stderr", {{{"frame", "x"}}, {{"stderr", "tavro: no server running\n"}}}, {"x"}, ""},
        {"output then detached", {{{"frame", "x"}}, {{"closed", "detached"}}}, {"x"}, "detached"},
        {"output then a cause", {{{"frame", "x"}}, {{"stderr", "tavro: boom\n"}}, {{"closed", "server gone"}}},
         {"x", dim("窗格已断开：server gone")}, "server gone"},
        {"a cause without stderr", {{{"closed", 42}}}, {dim("窗格已断开：42")}, "42"},
        {"empty frame is no output", {{{"frame", ""}}, {{"stderr", "tavro: boom\n"}}},
         {dim("打不开窗格 p1：boom")}, ""},
        // Only the last five standard-error lines are kept: the first one's "not found" is gone.
        {"six stderr lines", {{{"stderr", "not found\nl2\nl3\n\n  \nl4\nl5\nl6\n"}}},
         {dim("打不开窗格 p1：l6")}, ""},
        // An endless standard-error line is kept by its end.
        {"long stderr line", {{{"stderr_fill", 1 << 20}, {"then", " pane not found"}}},
         {dim("找不到窗格 p1，可能已经关闭。")}, ""},
        {"long stderr line, no newline", {{{"stderr", filler + "tavro: boom"}}},
         {dim("打不开窗格 p1：" + filler.substr(0, kPaneStderrLineKeepBytes - 11) + "tavro: boom")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control({{"steps", c.steps}, {"then", "exit"}});
        auto stream = open();
        auto rec = Recorder::make();
        ASSERT_TRUE(stream->start(rec->subscriber(rec), rec->on_exit(rec)).ok());
        ASSERT_TRUE(rec->wait_exit());
        EXPECT_EQ(rec->chunks(), c.chunks);
        EXPECT_EQ(stream->reason(), c.reason);
        EXPECT_EQ(rec->exits(), 1);
    }
}

TEST_F(PaneStreamTest, SizeClampedOnTheCommandLine) {
    control({{"steps", ordered_json::array()}, {"then", "exit"}});
    auto stream = open("p7", 10000, -5);
    auto rec = Recorder::make();
    ASSERT_TRUE(stream->start(rec->subscriber(rec), rec->on_exit(rec)).ok());
    ASSERT_TRUE(rec->wait_exit());
    auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"terminal", "session", "control", "p7", "--takeover",
                                                  "--cols", "500", "--rows", "2"}));
    // Ended on tavro's side: a close afterwards sends nothing and runs no release.
    stream->close();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake_.calls().size(), 1u);
    EXPECT_EQ(rec->exits(), 1);
}

TEST_F(PaneStreamTest, ChildThatCannotStart) {
    for (const std::string& path : {std::string(""), fake_.dir().string() + "/missing"}) {
        auto stream = open_pane_stream(path, "p1", 80, 24);
        auto rec = Recorder::make();
        ASSERT_TRUE(stream->start(rec->subscriber(rec), rec->on_exit(rec)).ok());
        ASSERT_TRUE(rec->wait_exit());
        EXPECT_EQ(rec->chunks(), (std::vector<std::string>{
                                     dim("打不开窗格 p1：[Errno 2] No such file or directory: '" + path + "'")}));
        stream->close();  // ended: no release is tried
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fake_.calls().empty());
}

// A slow phone slows the reading: with the gate shut the child blocks on its full pipe; once
// it opens, every byte arrives, in order.
TEST_F(PaneStreamTest, GateHoldsBackTheReading) {
    constexpr int kFrames = 64;
    control({{"steps", {{{"flood", {{"frame_bytes", 65536}, {"count", kFrames}}}},
                        {{"mark", "flooded"}},
                        {{"closed", "detached"}}}},
             {"then", "exit"}});
    auto gate = std::make_shared<TestGate>();
    auto stream = open();
    stream->set_second_subscriber(TestGate::make(std::make_shared<TestGate>()));
    stream->set_second_subscriber(TestGate::make(gate));  // replaces the first one
    auto rec = Recorder::make();
    ASSERT_TRUE(stream->start(rec->subscriber(rec), rec->on_exit(rec)).ok());
    ASSERT_TRUE(eventually([&] { return gate->calls.load() >= 1; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(gate->calls.load(), 1);
    EXPECT_TRUE(rec->chunks().empty());
    EXPECT_TRUE(events_of("control", "mark").empty());
    gate->open = true;
    ASSERT_TRUE(rec->wait_exit());
    auto chunks = rec->chunks();
    ASSERT_EQ(chunks.size(), static_cast<std::size_t>(kFrames));
    const std::string frame = "\x1b[0m" + std::string(65536 - 4, 'f');
    for (const auto& c : chunks) ASSERT_EQ(c, frame);
    EXPECT_EQ(events_of("control", "mark").size(), 1u);
    // One gate wait before each line and one before the final message.
    EXPECT_EQ(gate->calls.load(), kFrames + 2);
}

// A close while the gate holds the reading back: the gate wait ends, the child that ignores
// the release is forced after the wait, and only then does the release child start.
TEST_F(PaneStreamTest, CloseForcesASilentChildThenReleases) {
    control({{"steps", ordered_json::array()}, {"then", "hang"}});
    auto gate = std::make_shared<TestGate>();
    auto stream = open();
    stream->set_second_subscriber(TestGate::make(gate));
    auto rec = Recorder::make();
    ASSERT_TRUE(stream->start(rec->subscriber(rec), rec->on_exit(rec)).ok());
    ASSERT_TRUE(eventually([&] { return inputs().size() == 1 && gate->calls.load() == 1; }));
    int control_pid = pid_of("control");
    ASSERT_TRUE(process_alive(control_pid));
    stream->close();
    ASSERT_TRUE(rec->wait_exit());
    ASSERT_TRUE(eventually([&] { return !events_of("release", "exit").empty(); }));
    EXPECT_EQ(inputs(), (std::vector<std::string>{kFirstLine, kRelease}));
    EXPECT_TRUE(events_of("control", "exit").empty());  // it was killed
    EXPECT_FALSE(process_alive(control_pid));
    auto release_start = events_of("release", "start");
    ASSERT_EQ(release_start.size(), 1u);
    EXPECT_EQ(release_start[0]["control_alive"], ordered_json::array());
    EXPECT_EQ(release_received(), kRelease);
    EXPECT_TRUE(rec->chunks().empty());
    EXPECT_EQ(rec->exits(), 1);
}

// A release child that never exits is terminated, and has received the one line only.
TEST_F(PaneStreamTest, SilentReleaseChildIsTerminated) {
    control({{"steps", ordered_json::array()}, {"then", "wait_release"}, {"release", {{"mode", "hang"}}}});
    auto stream = open();
    auto rec = Recorder::make();
    ASSERT_TRUE(stream->start(rec->subscriber(rec), rec->on_exit(rec)).ok());
    ASSERT_TRUE(eventually([&] { return inputs().size() == 1; }));
    stream->close();
    ASSERT_TRUE(eventually([&] { return pid_of("release") > 0 && release_received().has_value(); }));
    int release_pid = pid_of("release");
    ASSERT_TRUE(eventually([&] { return !process_alive(release_pid); }));
    EXPECT_EQ(release_received(), kRelease);
    EXPECT_TRUE(rec->wait_exit());
}

// Taken over: the release line goes to the live child, but no release child follows.
TEST_F(PaneStreamTest, NoReleaseChildAfterTakenOver) {
    control({{"steps", {{{"wait_type", "terminal.release"}}, {{"closed", "taken over"}}, {{"sleep", 1.0}}}},
             {"then", "exit"}});
    auto stream = open();
    auto rec = Recorder::make();
    ASSERT_TRUE(stream->start(rec->subscriber(rec), rec->on_exit(rec)).ok());
    ASSERT_TRUE(eventually([&] { return inputs().size() == 1; }));
    stream->close();
    ASSERT_TRUE(rec->wait_exit());
    // The child lingers after its answer: it is forced once the output has ended, and the
    // reason is known by then.
    int pid = pid_of("control");
    ASSERT_TRUE(eventually([&] { return !process_alive(pid); }));
    std::this_thread::sleep_for(2500ms);  // past the release follow-up's wait
    EXPECT_EQ(stream->reason(), "taken over");
    EXPECT_TRUE(events_of("release", "start").empty());
    EXPECT_EQ(fake_.calls().size(), 1u);
    EXPECT_TRUE(rec->chunks().empty());
}

// A close before start queues no release; a start after it takes the early-close road: the
// child goes at once, the release child follows, and the exit callback is never called.
TEST_F(PaneStreamTest, CloseBeforeStart) {
    control({{"steps", ordered_json::array()}, {"then", "wait_release"}});
    {
        auto never_started = open("p2");
        never_started->close();
    }
    auto stream = open();
    stream->close();
    auto rec = Recorder::make();
    ASSERT_TRUE(stream->start(rec->subscriber(rec), rec->on_exit(rec)).ok());
    ASSERT_TRUE(eventually([&] { return !events_of("release", "exit").empty(); }));
    EXPECT_EQ(release_received(), kRelease);
    for (const auto& line : inputs()) EXPECT_NE(line, kRelease);
    // The control child may be gone before it could log its call.
    auto calls = fake_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"terminal", "session", "control", "p1"}));
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i][4], "--takeover");
    EXPECT_FALSE(process_alive(pid_of("control")));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec->exits(), 0);
    EXPECT_TRUE(rec->chunks().empty());
}

// Lines up to 8 MiB are read whole; a longer one is skipped and the next line read normally.
TEST_F(PaneStreamTest, OverLongLineSkipped) {
    control({{"steps", {{{"padded_frame", "hi"}, {"size", kPaneLineLimit}},
                        {{"padded_frame", "lost"}, {"size", kPaneLineLimit + 1}},
                        {{"padded_frame", "gone"}, {"size", 3 * kPaneLineLimit}},
                        {{"frame", "after"}},
                        {{"closed", "detached"}}}},
             {"then", "exit"}});
    auto stream = open();
    auto rec = Recorder::make();
    ASSERT_TRUE(stream->start(rec->subscriber(rec), rec->on_exit(rec)).ok());
    ASSERT_TRUE(rec->wait_exit());
    EXPECT_EQ(rec->chunks(), (std::vector<std::string>{"hi", "after"}));
}

// Reading stops at a frame that does not decode and at a value that is not an object; the
// child, which still waits, is then forced, so nothing is left behind.
TEST_F(PaneStreamTest, ReadingEndsAtBadFramesAndNonObjects) {
    for (const std::string& bad : {std::string("{\"type\":\"terminal.frame\",\"bytes\":\"aGk\"}"),
                                   std::string("[\"terminal.frame\"]"), std::string("17")}) {
        SCOPED_TRACE(bad);
        control({{"steps", {{{"frame", "a"}}, {{"raw", bad}}, {{"frame", "b"}}}}, {"then", "hang"}});
        fake_.clear_calls();
        std::error_code ignored;
        std::filesystem::remove(fake_.log_path() + ".control", ignored);
        auto stream = open();
        auto rec = Recorder::make();
        ASSERT_TRUE(stream->start(rec->subscriber(rec), rec->on_exit(rec)).ok());
        ASSERT_TRUE(rec->wait_exit());
        EXPECT_EQ(rec->chunks(), (std::vector<std::string>{"a"}));
        int pid = pid_of("control");
        EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
        stream->close();  // ended: nothing more
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(events_of("release", "start").empty());
    }
}

}  // namespace
}  // namespace vesk
