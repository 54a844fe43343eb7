#include "tavro/events.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/changes.h"
#include "async/taskguard.h"
#include "platform/process.h"
#include "support/python_oracle.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using support::ScopedEnv;
using support::TempDir;
using support::run_python_args;

// ---- The socket file ----

TEST(TavroSocketPath, BaseFolderRules) {
    struct Case {
        std::optional<std::string> xdg, appdata;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/x", "/roam", "/x/tavro/tavro.sock"},
        {"/x/", std::nullopt, "/x/tavro/tavro.sock"},
        {"", "/roam", "/roam/tavro/tavro.sock"},
        {std::nullopt, "", "tavro/tavro.sock"},
        {"", std::nullopt, "/home/u/AppData/Roaming/tavro/tavro.sock"},
        {std::nullopt, std::nullopt, "/home/u/AppData/Roaming/tavro/tavro.sock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tavro_socket_path_from(c.xdg, c.appdata, "/home/u").string(), c.expected)
            << c.xdg.value_or("<unset>") << " " << c.appdata.value_or("<unset>");
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv userprofile("USERPROFILE", "/home/someone");
    EXPECT_EQ(tavro_socket_path().string(), "/home/someone/AppData/Roaming/tavro/tavro.sock");
}

std::string u128_text(SocketTime v) {
    if (v == 0) return "0";
    std::string s;
    while (v > 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

TEST(TavroSocketTime, FileTimeConversions) {
    struct Ticks {
        std::uint64_t ticks;
        const char* nanos;
    };
    const std::vector<Ticks> from_ticks = {
        {116'444'736'000'000'001ull, "100"},
        {116'444'736'010'000'000ull, "1000000000"},
        {116'444'736'000'000'000ull, "0"},
        {116'444'735'999'999'999ull, "0"},
        {0, "0"},
        {UINT64_MAX, "1833029933770955161500"},
    };
    for (const auto& c : from_ticks) EXPECT_EQ(u128_text(unix_nanos_from_file_time(c.ticks)), c.nanos) << c.ticks;

    EXPECT_EQ(file_time_ticks(0, 0), kFileTimeUnixEpochTicks);
    EXPECT_EQ(file_time_ticks(0, 199), kFileTimeUnixEpochTicks + 1);  // below 100 ns is cut
    EXPECT_EQ(file_time_ticks(-1, 999'999'900), kFileTimeUnixEpochTicks - 1);
    EXPECT_EQ(file_time_ticks(-11'644'473'600, 0), 0u);
    EXPECT_EQ(file_time_ticks(-11'644'473'601, 0), std::nullopt);  // before 1601
    EXPECT_EQ(file_time_ticks(INT64_MAX, 0), std::nullopt);
}

TEST(TavroSocketTime, ReadsTheSocketFileUnderTheConfigFolder) {
    const TempDir dir("vesk-tev");
    ASSERT_TRUE(dir.made());
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
    fs::create_directories(dir.path() / "tavro");
    const fs::path sock = dir.path() / "tavro" / "tavro.sock";
    EXPECT_EQ(u128_text(tavro_socket_mtime()), "0");  // no file

    const std::string set_time = "import os, sys; os.utime(sys.argv[1], ns=(int(sys.argv[2]), int(sys.argv[2])))";
    std::ofstream(sock) << "";
    run_python_args(set_time, {sock.string(), "1700000000123456789"});
    EXPECT_EQ(u128_text(tavro_socket_mtime()), "1700000000123456700");
    // Re-created: a new reading.
    fs::remove(sock);
    std::ofstream(sock) << "";
    run_python_args(set_time, {sock.string(), "1700000005000000000"});
    EXPECT_EQ(u128_text(tavro_socket_mtime()), "1700000005000000000");
    // Before 1970.
    run_python_args(set_time, {sock.string(), "-5000000000"});
    EXPECT_EQ(u128_text(tavro_socket_mtime()), "0");
}

// ---- Pure helpers ----

TEST(TavroEventsHelpers, PaneIdsOfSnapshotShapes) {
    struct Case {
        const char* reply;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {R"({"result": {"snapshot": {"panes": [{"pane_id": "a"}, {"pane_id": 12}]}}})", {"a", "12"}},
        {R"({"snapshot": {"panes": [{"pane_id": "b"}]}})", {"b"}},
        // A result that is not an object: the reply itself is looked at.
        {R"({"result": 1, "snapshot": {"panes": [{"pane_id": "c"}]}})", {"c"}},
        {R"({"result": {"snapshot": {}}})", {}},
        {R"({"result": {"snapshot": 0}})", {}},
        {R"({"result": {"snapshot": {"panes": {"pane_id": "x"}}}})", {}},
        {R"([{"pane_id": "x"}])", {}},
        {R"({"result": {"snapshot": {"panes": [{"pane_id": ""}, {"pane_id": 0}, {"pane_id": null},
            {"pane_id": false}, {"pane_id": []}, {}, "pane", 7, {"pane_id": "d"}, {"pane_id": "d"},
            {"pane_id": 1.5}, {"pane_id": true}, {"pane_id": {"k": ["é", 2]}}]}}})",
         {"d", "d", "1.5", "true", "{\"k\":[\"é\",2]}"}},
    };
    for (const auto& c : cases) {
        auto reply = parse_json(c.reply);
        ASSERT_TRUE(reply.ok()) << c.reply;
        EXPECT_EQ(snapshot_pane_ids(*reply), c.ids) << c.reply;
    }
}

TEST(TavroEventsHelpers, TruthySubfieldAndTextOrDefault) {
    struct Case {
        const char* value;
        const char* text;  // text_or_default(truthy_subfield(value, "error", "message"), "dflt")
    };
    const std::vector<Case> cases = {
        {R"({"error": {"message": "busy"}})", "busy"},
        {R"({"error": {"message": ""}})", "dflt"},
        {R"({"error": {"message": 0}})", "dflt"},
        {R"({"error": {"message": 42}})", "42"},
        {R"({"error": {"message": {"a": [1, "ü"]}}})", "{\"a\":[1,\"ü\"]}"},
        {R"({"error": {}})", "dflt"},
        {R"({"error": null})", "dflt"},
        {R"({"error": "busy"})", "dflt"},
        {R"({"error": ["message"]})", "dflt"},
        {R"({"other": {"message": "x"}})", "dflt"},
        {R"("error")", "dflt"},
    };
    for (const auto& c : cases) {
        auto value = parse_json(c.value);
        ASSERT_TRUE(value.ok());
        EXPECT_EQ(text_or_default(truthy_subfield(*value, "error", "message"), "dflt"), c.text) << c.value;
    }
}

TEST(TavroEventsHelpers, ErrorTextsOfTheUnavailableLine) {
    EXPECT_EQ(event_error_text(Error::from_errno(2)), "[Errno 2] No such file or directory");
    EXPECT_EQ(event_error_text(Error::from_errno(111).context("cannot connect")),
              "[Errno 111] Connection refused");
    EXPECT_EQ(event_error_text(fail("inner").context("outer")), "outer");
    EXPECT_EQ(event_error_text(fail("TimeoutError")), "TimeoutError");

    const std::string fits(159, 'e');
    EXPECT_EQ(event_error_text(fail(fits)), fits);
    const std::string long_text(200, 'e');
    const std::string cut = event_error_text(fail(long_text));
    EXPECT_EQ(cut, std::string(157, 'e') + "...");
    // Characters, not bytes.
    std::string wide;
    for (int i = 0; i < 170; ++i) wide += "é";
    std::string wide_cut;
    for (int i = 0; i < 157; ++i) wide_cut += "é";
    EXPECT_EQ(event_error_text(fail(wide)), wide_cut + "...");
    // No control character of tavro's reaches the log.
    EXPECT_EQ(event_error_text(fail("bad\x1b[2Jthing\n")), "bad\xEF\xBF\xBD[2Jthing\xEF\xBF\xBD");
}

// ---- The event task against the fake event server ----

Json J(const char* text) { return Json::parse(text); }

const char* const kConfirmText = R"({"id": "vesk-events", "result": {"type": "subscription_started"}})";

// A scenario of the event server from JSON text in which "$confirm" stands for the reply that
// confirms a subscription.
Json scenario(std::string text) {
    const std::string mark = "\"$confirm\"";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), kConfirmText);
    return Json::parse(text);
}

std::string unavailable(const std::string& text) {
    return "agent events: unavailable (" + text + "); polling every few seconds instead";
}

// tests/fakes/tavro_events.py serving a scenario at a socket path.
class EventServer {
public:
    EventServer(const fs::path& dir, const fs::path& socket, const Json& scenario, bool via_fake_tavro = false)
        : dir_(dir) {
        std::ofstream(dir / "events-scenario.json") << scenario.dump();
        fs::remove(ready());
        fs::remove(log());
        std::vector<std::string> args = {"--socket", socket.string(), "--scenario",
                                         (dir / "events-scenario.json").string(), "--log",
                                         log().string(), "--ready", ready().string()};
        platform::ChildOptions o;
        if (via_fake_tavro) {
            o.program = std::string(VESK_FAKES_DIR) + "/tavro";
            o.args = {"--fake-serve-events"};
        } else {
            o.program = "python3";
            o.args = {std::string(VESK_FAKES_DIR) + "/tavro_events.py"};
        }
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.stdout_mode = platform::Stdio::Null;
        o.stderr_mode = platform::Stdio::Inherit;
        auto spawned = platform::ChildProcess::spawn(o);
        if (!spawned) throw std::runtime_error(spawned.error().text());
        child_.emplace(spawned.release_value());
        for (int i = 0; i < 2000 && !fs::exists(ready()); ++i) std::this_thread::sleep_for(5ms);
        if (!fs::exists(ready())) throw std::runtime_error("event server did not start");
    }

    std::vector<Json> records() const {
        std::vector<Json> out;
        std::ifstream in(log());
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.contains("request")) out.push_back(r["request"].get<std::string>());
        return out;
    }
    // Ends the server with SIGKILL, wherever it is.
    void kill() {
        (void)child_->kill();
        (void)child_->wait_blocking();
    }
    bool client_closed(int connection) const {
        for (const auto& r : records())
            if (r.contains("client_closed") && r["connection"] == connection) return true;
        return false;
    }

private:
    fs::path ready() const { return dir_ / "events-ready"; }
    fs::path log() const { return dir_ / "events-log.jsonl"; }
    fs::path dir_;
    std::optional<platform::ChildProcess> child_;
};

// One event task on a single-threaded context and a virtual clock; real sockets.
struct Harness {
    Harness() {
        if (!dir.made()) throw std::runtime_error("no temporary directory");
        state->socket_path = dir.path() / "tavro.sock";
        state->fetch_snapshot = [this]() -> awaitable<Result<Json>> {
            fetches.push_back(clock.now());
            if (snapshot_error) co_return *snapshot_error;
            co_return snapshot;
        };
        state->wake_watcher = [this] { ++wakes; };
        state->log_line = [this](const std::string& line) { logs.push_back(line); };
    }
    ~Harness() {
        task.abort();
        ctx.restart();
        ctx.poll();
    }

    void start() { task = spawn_on(ctx.get_executor(), agent_events_task(state, clock)); }
    void serve(const Json& scenario, bool via_fake_tavro = false) {
        server.reset();
        server.emplace(dir.path(), state->socket_path, scenario, via_fake_tavro);
    }
    // Lets the task run (real I/O included) until `done` holds; false after `limit`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
        auto give_up = std::chrono::steady_clock::now() + limit;
        for (;;) {
            ctx.restart();
            if (ctx.run_for(2ms) == 0) std::this_thread::sleep_for(1ms);
            // The condition counts only once the task has handled every completion already
            // there (a write the peer has read may not have resumed its waiter yet).
            if (done() && settle() && done()) return true;
            if (std::chrono::steady_clock::now() > give_up) return false;
        }
    }
    bool settle() {
        ctx.restart();
        while (ctx.poll() > 0) ctx.restart();
        return true;
    }
    // Advances virtual time to the next sleeper and lets the task go on until `done`.
    bool advance_until(const std::function<bool()>& done) {
        if (!clock.advance_to_next_deadline()) return false;
        return run_until(done);
    }

    TempDir dir{"vesk-tev"};
    VirtualClock clock;  // outlives the task's frame, which the context destroys
    Json snapshot = J(R"({"result": {"snapshot": {"panes": [{"pane_id": "p1"}, {"pane_id": "p2"}]}}})");
    std::optional<Error> snapshot_error;
    std::vector<SteadyTime> fetches;
    std::vector<std::string> logs;
    int wakes = 0;
    asio::io_context ctx;
    std::shared_ptr<TavroEventsState> state = std::make_shared<TavroEventsState>();
    TaskGuard task;
    std::optional<EventServer> server;
};

TEST(AgentEventsTask, BacksOffWhileTavroIsAwayAndLogsOncePerOutage) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.fetches.size() == 1 && h.clock.sleepers() == 1; }));
    EXPECT_EQ(h.logs, std::vector<std::string>{unavailable("[Errno 2] No such file or directory")});
    EXPECT_FALSE(h.state->events_available);
    EXPECT_TRUE(h.state->outage_logged);

    const std::vector<std::chrono::seconds> gaps = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        ASSERT_TRUE(h.advance_until([&] { return h.fetches.size() == i + 2 && h.clock.sleepers() == 1; }));
        EXPECT_EQ(h.fetches[i + 1] - h.fetches[i], gaps[i]) << "attempt " << i + 2;
    }
    EXPECT_EQ(h.logs.size(), 1u);

    // tavro starts, confirms, then goes away again.
    h.serve(scenario(R"({"connections": [{"reply": "$confirm", "steps": [{"sleep": 0.5}], "end": "close"}],
                          "after": "exit"})"));
    ASSERT_TRUE(h.advance_until([&] { return h.logs.size() == 2; }));
    EXPECT_EQ(h.logs[1], "agent events: subscribed to 2 pane(s)");
    EXPECT_TRUE(h.state->events_available);
    EXPECT_FALSE(h.state->outage_logged);
    EXPECT_EQ(h.wakes, 1);
    ASSERT_TRUE(h.run_until([&] { return h.logs.size() == 3 && h.clock.sleepers() == 1; }));
    EXPECT_EQ(h.logs[2], unavailable("tavro closed the event stream"));
    EXPECT_FALSE(h.state->events_available);

    // Still away: attempts go on without a line.
    std::size_t attempts = h.fetches.size();
    ASSERT_TRUE(h.advance_until([&] { return h.fetches.size() == attempts + 1 && h.clock.sleepers() == 1; }));
    ASSERT_TRUE(h.advance_until([&] { return h.fetches.size() == attempts + 2 && h.clock.sleepers() == 1; }));
    EXPECT_EQ(h.logs.size(), 3u);
}

// The event server killed in the middle of an event line: one unavailable line and no wake
// for the half line, the back-off, then a new subscription once tavro is back.
TEST(AgentEventsTask, AServerKilledInTheMiddleOfALine) {
    Harness h;
    h.serve(scenario(R"({"connections": [{"reply": "$confirm", "steps": [{"raw": "{\"type\": \"agent.sta"}],
                                          "end": "silent"}], "after": "silent"})"));
    const auto descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.logs.size() == 1; }));
    EXPECT_EQ(h.logs[0], "agent events: subscribed to 2 pane(s)");
    ASSERT_TRUE(h.run_until([&] { return h.server->requests().size() == 1; }));
    const int wakes = h.wakes;
    h.server->kill();
    const auto fds_killed = descriptors();  // the task runs only in run_until
    ASSERT_TRUE(h.run_until([&] { return h.logs.size() == 2 && h.clock.sleepers() == 1; }));
    EXPECT_EQ(h.logs[1], unavailable("tavro closed the event stream"));
    EXPECT_EQ(h.wakes, wakes);
    EXPECT_FALSE(h.state->events_available);
    EXPECT_EQ(descriptors(), fds_killed - 1);  // the stream's socket went with it

    h.serve(scenario(R"({"connections": [{"reply": "$confirm", "end": "silent"}], "after": "silent"})"));
    const std::size_t fetched = h.fetches.size();
    ASSERT_TRUE(h.advance_until([&] { return h.logs.size() == 3; }));
    EXPECT_EQ(h.logs[2], "agent events: subscribed to 2 pane(s)");
    ASSERT_GT(h.fetches.size(), fetched);
    EXPECT_EQ(h.fetches[fetched] - h.fetches[fetched - 1], 1s);
    EXPECT_TRUE(h.state->events_available);
}

TEST(AgentEventsTask, ASubscriptionIsRenewedSilentlyAfterItsLifetime) {
    Harness h;
    h.serve(scenario(R"({"connections": [{"reply": "$confirm", "end": "silent"},
                                          {"reply": "$confirm", "end": "silent"}],
                          "after": "silent"})"));
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.wakes == 1 && h.clock.sleepers() == 1; }));
    ASSERT_TRUE(h.advance_until([&] { return h.wakes == 2 && h.clock.sleepers() == 1; }));
    EXPECT_EQ(h.fetches.size(), 2u);
    EXPECT_EQ(h.fetches[1] - h.fetches[0], 120s);
    EXPECT_EQ(h.logs, std::vector<std::string>{"agent events: subscribed to 2 pane(s)"});
    EXPECT_TRUE(h.state->events_available);
    EXPECT_TRUE(h.run_until([&] { return h.server->client_closed(0); }));
}

TEST(AgentEventsTask, EventsSignalTheWaitersAndPaneChangesRenewTheSubscription) {
    Harness h;
    h.serve(scenario(R"({"connections": [
        {"reply": "$confirm", "end": "silent", "steps": [
            {"event": {"event": "pane.focus"}},
            {"raw": "not json\n"},
            {"event": {"event": "pane_closed"}},
            {"event": {"event": "pane.agent_status_changed", "pane_id": "p1"}},
            {"event": {"event": "pane.agent_detected"}},
            {"event": {"event": 5}},
            {"event": {"type": "pane.created"}},
            {"event": {"event": "pane.created"}}]},
        {"reply": "$confirm", "end": "silent"}],
        "after": "silent"})"));
    const std::uint64_t before = state_change_counter();
    h.start();
    ASSERT_TRUE(h.run_until([&] { return state_change_counter() - before == 4 && h.clock.sleepers() == 1; }));
    EXPECT_EQ(h.wakes, 1 + 4);
    EXPECT_EQ(h.fetches.size(), 1u);
    // The pause after a pane change, then a fresh snapshot and subscription, without a line.
    const SteadyTime paused_at = h.clock.now();
    ASSERT_TRUE(h.advance_until([&] { return h.wakes == 6 && h.server->requests().size() == 2; }));
    EXPECT_EQ(h.clock.now() - paused_at, 500ms);
    EXPECT_EQ(h.fetches.size(), 2u);
    EXPECT_EQ(h.logs.size(), 1u);
    EXPECT_TRUE(h.state->events_available);
}

TEST(AgentEventsTask, ANoReplyWithinTenSecondsIsATimeout) {
    Harness h;
    h.serve(scenario(R"({"connections": [{"end": "silent"}], "after": "silent"})"));
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.server->requests().size() == 1 && h.clock.sleepers() == 1; }));
    const SteadyTime asked = h.clock.now();
    ASSERT_TRUE(h.advance_until([&] { return h.logs.size() == 1; }));
    EXPECT_EQ(h.clock.now() - asked, 10s);
    EXPECT_EQ(h.logs[0], unavailable("TimeoutError"));
    EXPECT_TRUE(h.run_until([&] { return h.server->client_closed(0); }));
}

TEST(AgentEventsTask, WhyASubscriptionFailed) {
    const std::string exact = std::to_string(4'194'304 - 3);  // x's; with quotes and LF: the limit
    struct Case {
        const char* name;
        std::string connection;
        std::string text;
        bool subscribed;
    };
    const std::vector<Case> cases = {
        {"refused with a message", R"({"reply": {"error": {"message": "busy"}}})", "busy", false},
        {"refused without one", R"({"reply": {"error": {}}})", "subscription refused", false},
        {"not started", R"({"reply": {"result": {"type": "started"}}})", "subscription refused", false},
        {"a message that is no text", R"({"reply": {"error": {"message": {"code": 7}}}})", "{\"code\":7}", false},
        {"a long message", R"({"reply": {"error": {"message": ")" + std::string(200, 'm') + R"("}}})",
         std::string(157, 'm') + "...", false},
        {"no reply at all", R"({"reply_raw": "", "end": "close"})", "Expecting value: line 1 column 1 (char 0)", false},
        {"a reply that is not JSON", R"({"reply_raw": "{\"a\": }\n"})",
         "Expecting value: line 1 column 7 (char 6)", false},
        {"a reply of exactly the limit is read",
         R"({"steps": [{"raw": "\""}, {"repeat": "x", "count": )" + exact + R"(}, {"raw": "\"\n"}]})",
         "subscription refused", false},
        {"a reply past the limit", R"({"steps": [{"repeat": "x", "count": 4194304, "newline": true}]})",
         "Separator is not found, and chunk exceed the limit", false},
        {"an error event of null", R"({"reply": "$confirm", "steps": [{"event": {"error": null}}]})",
         "event stream error", true},
        {"an error event with a message",
         R"({"reply": "$confirm", "steps": [{"event": {"error": {"message": "bad"}}}]})", "bad", true},
        {"an error key wins over the event",
         R"({"reply": "$confirm", "steps": [{"event": {"event": "pane.created", "error": false}}]})",
         "event stream error", true},
        {"an event that is no object", R"({"reply": "$confirm", "steps": [{"event": [1]}]})",
         "unexpected event stream message", true},
        {"an event line past the limit",
         R"({"reply": "$confirm", "steps": [{"repeat": "y", "count": 5242880, "newline": true}]})",
         "Separator is not found, and chunk exceed the limit", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json connection = scenario(c.connection);
        const bool silent = !connection.contains("end");
        if (silent) connection["end"] = "silent";
        Json whole = Json::object();
        whole["connections"] = Json::array({connection});
        whole["after"] = "silent";
        Harness h;
        h.serve(whole);
        h.start();
        const std::size_t lines = c.subscribed ? 2 : 1;
        ASSERT_TRUE(h.run_until([&] { return h.logs.size() == lines; }));
        EXPECT_EQ(h.logs.back(), unavailable(c.text));
        if (c.subscribed) {
            EXPECT_EQ(h.logs.front(), "agent events: subscribed to 2 pane(s)");
        }
        // Every failure closes the socket.
        if (silent) {
            EXPECT_TRUE(h.run_until([&] { return h.server->client_closed(0); }));
        }
    }
}

TEST(AgentEventsTask, OtherFailuresOfASubscription) {
    {
        Harness h;
        h.snapshot_error = fail("tavro api snapshot timed out");
        h.start();
        ASSERT_TRUE(h.run_until([&] { return h.logs.size() == 1; }));
        EXPECT_EQ(h.logs[0], unavailable("tavro api snapshot timed out"));
    }
    {
        Harness h;
        std::ofstream(h.state->socket_path) << "a plain file";
        h.start();
        ASSERT_TRUE(h.run_until([&] { return h.logs.size() == 1; }));
        EXPECT_EQ(h.logs[0], unavailable("[Errno 111] Connection refused"));
    }
    {
        Harness h;
        h.state->socket_path = h.dir.path() / std::string(120, 's');
        h.start();
        ASSERT_TRUE(h.run_until([&] { return h.logs.size() == 1; }));
        EXPECT_EQ(h.logs[0], unavailable("[Errno 36] File name too long"));
    }
}

// The request line as Python's json.dumps writes it, with the pane ids picked from the snapshot
// the way the gateway picks them.
constexpr const char* kRequestOracle = R"(
import json, sys
reply = json.loads(sys.argv[1])
r = reply["result"] if isinstance(reply.get("result"), dict) else reply
s = r.get("snapshot") or {}
panes = s.get("panes") if isinstance(s, dict) and isinstance(s.get("panes"), list) else []
ids = []
for p in panes:
    v = p.get("pane_id") if isinstance(p, dict) else None
    if not v:
        continue
    ids.append(v if isinstance(v, str) else json.dumps(v, separators=(",", ":"), ensure_ascii=False))
subs = [{"type": "pane.agent_status_changed", "pane_id": i} for i in ids]
subs += [{"type": t} for t in ("pane.created", "pane.closed", "pane.exited", "pane.agent_detected")]
sys.stdout.write(json.dumps({"id": "vesk-events", "method": "events.subscribe",
                             "params": {"subscriptions": subs}}) + "\n")
sys.stdout.write(str(len(ids)))
)";

TEST(AgentEventsTask, TheSubscribeLineIsPythonsJsonDumps) {
    const std::vector<std::string> snapshots = {
        R"({"result": {"snapshot": {"panes": [{"pane_id": "w1:t2.p3"}, {"pane_id": 12}, {"pane_id": ""},
            {"pane_id": 0}, {"pane_id": "é \"q\" \\ \u2028 \ud83d\ude00"}, {"x": 1}, {"pane_id": [1, {"a": "ß"}]},
            {"pane_id": "w1:t2.p3"}]}}})",
        R"({"result": {"snapshot": null}})",
        R"({"snapshot": {"panes": []}})",
    };
    for (const auto& text : snapshots) {
        SCOPED_TRACE(text);
        Harness h;
        h.snapshot = J(text.c_str());
        // Through the fake tavro's own entry, as later end-to-end tests will start it.
        h.serve(scenario(R"({"connections": [{"reply": "$confirm", "end": "silent"}], "after": "silent"})"),
                /*via_fake_tavro=*/true);
        h.start();
        ASSERT_TRUE(h.run_until([&] { return h.logs.size() == 1 && h.server->requests().size() == 1; }));
        const std::string oracle = run_python_args(kRequestOracle, {text});
        const auto split = oracle.rfind('\n');
        EXPECT_EQ(h.server->requests()[0], oracle.substr(0, split + 1));
        EXPECT_EQ(h.logs[0], "agent events: subscribed to " + oracle.substr(split + 1) + " pane(s)");
    }
}

TEST(AgentEventsTask, WithoutAWatcherOfItsOwnTheInstalledWakeUpIsUsed) {
    int hook_wakes = 0;
    set_agent_watcher_waker([&] { ++hook_wakes; });
    int waker_runs = 0;
    set_state_change_waker([&] { ++waker_runs; });
    {
        Harness h;
        h.state->wake_watcher = nullptr;
        h.serve(scenario(R"({"connections": [{"reply": "$confirm", "end": "silent",
                                              "steps": [{"event": {"event": "pane.agent_detected"}}]}],
                              "after": "silent"})"));
        h.start();
        EXPECT_TRUE(h.run_until([&] { return hook_wakes == 2 && waker_runs == 1; }));
    }
    set_agent_watcher_waker(nullptr);
    set_state_change_waker(nullptr);
}

}  // namespace
}  // namespace vesk
