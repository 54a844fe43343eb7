// The core daemon client against the fake tavro-core: ids and greetings, the reply rules,
// replacing a daemon that exited, ending one that does not answer, the daemon's environment,
// and the faults a client must survive (an old daemon's late end of output, a daemon that stops
// reading, an endless reply line).
#include "desktop/coreclient.h"

#include <sys/stat.h>

#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_core.h"
#include "support/proc.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeCore;

Json J(const char* text) { return Json::parse(text); }

// The result as compact JSON, or "! <failure>".
std::string shown(const Result<Json>& result) {
    return result ? result.value().dump() : "! " + result.error().text();
}

// A call running on the runtime; the future needs a value that can be made empty.
class RunningCall {
public:
    explicit RunningCall(std::future<std::optional<Result<Json>>> done) : done_(std::move(done)) {}
    Result<Json> get() { return std::move(*done_.get()); }
    bool finished() { return done_.wait_for(0s) == std::future_status::ready; }

private:
    std::future<std::optional<Result<Json>>> done_;
};

awaitable<std::optional<Result<Json>>> call_task(CoreClient& client, std::string method, Json params) {
    auto calling = core_call(client, std::move(method), std::move(params));
    Result<Json> result = co_await std::move(calling);
    co_return std::optional<Result<Json>>(std::move(result));
}

class CoreClientTest : public support::RuntimeTest {
protected:
    RunningCall start_call(CoreClient& client, std::string method, Json params = Json::object()) {
        return RunningCall(asio::co_spawn(rt_->executor(), call_task(client, std::move(method), std::move(params)),
                                          asio::use_future));
    }
    Result<Json> call(CoreClient& client, std::string method, Json params = Json::object()) {
        return start_call(client, std::move(method), std::move(params)).get();
    }
    // The "id" of each request the fake read, in order.
    std::vector<std::int64_t> request_ids() const {
        std::vector<std::int64_t> ids;
        for (const std::string& line : fake_.request_lines()) ids.push_back(Json::parse(line)["id"].get<std::int64_t>());
        return ids;
    }
    // Ended: reaped, or a zombie that its handle will reap.
    static bool ended(int pid) {
        return support::eventually([pid] {
            const auto state = support::process_state(pid);
            return !state || *state == 'Z';
        });
    }
    // Ended and reaped.
    static bool gone(int pid) {
        return support::eventually([pid] { return !support::process_state(pid).has_value(); });
    }

    FakeCore fake_;
    CoreClient client_{FakeCore::program()};
};

TEST_F(CoreClientTest, OneHelloPerDaemonAndIdsThatNeverRestart) {
    ::setenv("TVC_SECRET", "hidden", 1);
    ::setenv("tvc_lower", "kept", 1);
    ::setenv("Tvc_Mixed", "kept too", 1);
    fake_.script(J(R"({"methods": {"machine.list": {"result": ["m1"], "exit": 0}}})"));
    EXPECT_EQ(shown(call(client_, "terminal.list")), "[]");
    EXPECT_EQ(shown(call(client_, "terminal.list")), "[]");
    const auto lines = fake_.request_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"hello\", \"params\": {\"generation\": 1}}\n");
    EXPECT_EQ(lines[1], "{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"terminal.list\", \"params\": {}}\n");
    EXPECT_EQ(lines[2], "{\"jsonrpc\": \"2.0\", \"id\": 3, \"method\": \"terminal.list\", \"params\": {}}\n");

    // The daemon exits after this answer; the next call starts and greets another.
    EXPECT_EQ(shown(call(client_, "machine.list")), R"(["m1"])");
    const int first = fake_.daemon_pids().at(0);
    ASSERT_TRUE(ended(first));
    EXPECT_EQ(shown(call(client_, "doc.get", J(R"({"name": "tavro-app", "on": "m\u00e9"})"))), R"({"value":{"spaces":[]}})");
    EXPECT_EQ(fake_.methods(), (std::vector<std::string>{"hello", "terminal.list", "terminal.list", "machine.list",
                                                         "hello", "doc.get"}));
    EXPECT_EQ(request_ids(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(gone(first));  // reaped once the next call saw it had exited
    EXPECT_EQ(fake_.request_lines().back(),
              "{\"jsonrpc\": \"2.0\", \"id\": 6, \"method\": \"doc.get\", \"params\": {\"name\": \"tavro-app\", \"on\": \"m\\u00e9\"}}\n");

    const auto entries = fake_.entries();
    ASSERT_EQ(fake_.daemon_pids().size(), 2u);
    EXPECT_EQ(entries[0]["argv"], J(R"(["connect"])"));
    EXPECT_EQ(entries[0]["env"], J(R"({"tvc_lower": "kept", "Tvc_Mixed": "kept too"})"));
    ::unsetenv("TVC_SECRET");
    ::unsetenv("tvc_lower");
    ::unsetenv("Tvc_Mixed");
}

TEST_F(CoreClientTest, ClientsShareNothing) {
    CoreClient other(FakeCore::program());
    EXPECT_EQ(shown(call(client_, "terminal.list")), "[]");
    EXPECT_EQ(shown(call(other, "terminal.list")), "[]");
    EXPECT_EQ(shown(call(client_, "terminal.list")), "[]");
    EXPECT_EQ(fake_.daemon_pids().size(), 2u);
    EXPECT_EQ(request_ids(), (std::vector<std::int64_t>{1, 2, 1, 2, 3}));
}

TEST_F(CoreClientTest, RepliesByIdInAnyOrder) {
    fake_.script(J(R"({"methods": {
        "slow": {"delay": 1, "result": "slow"},
        "echo": {"echo": true},
        "both": {"error": {"message": "error wins"}, "result": 1},
        "null_error": {"error": null},
        "no_result": {},
        "float_id": {"id_float": true, "result": "by 2.0"},
        "noise": {"before": ["not json\n", "{\"method\": \"note\"}\n", "{\"id\": 999, \"result\": 1}\n", "{\"id\": \"x\"}\n"],
                  "result": "after the noise"}
    }})"));
    auto slow = start_call(client_, "slow");
    std::vector<RunningCall> echoes;
    for (int i = 0; i < 40; ++i) echoes.push_back(start_call(client_, "echo", Json::object({{"n", i}})));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(shown(echoes[i].get()), R"({"n":)" + std::to_string(i) + "}");
    // Forty answers came while the slow one was still waiting.
    EXPECT_FALSE(slow.finished());
    EXPECT_EQ(shown(slow.get()), R"("slow")");
    EXPECT_EQ(shown(call(client_, "both")), "! error wins");
    EXPECT_EQ(shown(call(client_, "null_error")), "! {}");
    EXPECT_EQ(shown(call(client_, "no_result")), "null");
    EXPECT_EQ(shown(call(client_, "float_id")), R"("by 2.0")");
    EXPECT_EQ(shown(call(client_, "noise")), R"("after the noise")");
    EXPECT_EQ(shown(call(client_, "unknown")), "! no such method: unknown");
    // The daemon's own errors leave it in place.
    EXPECT_EQ(fake_.daemon_pids().size(), 1u);
}

// A daemon first started from the main thread's body (block_on) keeps answering the calls made
// on the workers once that body has ended and the main thread runs nothing any more.
TEST_F(CoreClientTest, ADaemonStartedByTheMainThreadsBodyServesTheWorkersAfterIt) {
    EXPECT_EQ(shown(rt_->block_on(core_call(client_, "terminal.list", Json::object()))), "[]");
    RunningCall later = start_call(client_, "machine.list");
    // Well past the call's own time limit: without an answer it would have failed by then.
    const bool answered = support::eventually([&later] { return later.finished(); }, kCoreReplyTimeout * 3);
    ASSERT_TRUE(answered) << "a call on the workers was never answered nor timed out";
    EXPECT_EQ(shown(later.get()), "[]");
    EXPECT_EQ(fake_.methods(), (std::vector<std::string>{"hello", "terminal.list", "machine.list"}));
}

TEST_F(CoreClientTest, ADaemonThatExitsWhileACallWaits) {
    fake_.script(J(R"({"methods": {"quit": {"silent": true, "exit": 3}}})"));
    EXPECT_EQ(shown(call(client_, "quit")), "! tavro-core connection closed");
    EXPECT_EQ(shown(call(client_, "terminal.list")), "[]");
    EXPECT_EQ(fake_.methods(), (std::vector<std::string>{"hello", "quit", "hello", "terminal.list"}));
}

// Killed halfway through a reply line while another call waits for its delayed answer: both
// calls fail, the half line is no answer, the daemon is reaped (no zombie waits for the next
// call), and the next call starts a new one.
TEST_F(CoreClientTest, ADaemonKilledInTheMiddleOfAReply) {
    fake_.script(J(R"({"daemons": [{"methods": {"doc.get": {"delay": 30, "result": {"value": {}}},
                                                "terminal.list": {"killed_mid_reply": true, "result": ["t1"]}}},
                                   {}]})"));
    RunningCall waiting = start_call(client_, "doc.get");
    ASSERT_TRUE(support::eventually([&] { return fake_.methods().size() == 2; }));
    EXPECT_EQ(shown(call(client_, "terminal.list")), "! tavro-core connection closed");
    EXPECT_EQ(shown(waiting.get()), "! tavro-core connection closed");
    EXPECT_TRUE(gone(fake_.daemon_pids().at(0)));  // reaped without waiting for another call
    EXPECT_EQ(shown(call(client_, "terminal.list")), "[]");
    EXPECT_EQ(fake_.daemon_pids().size(), 2u);
    EXPECT_EQ(fake_.methods(), (std::vector<std::string>{"hello", "doc.get", "terminal.list", "hello",
                                                         "terminal.list"}));
}

TEST_F(CoreClientTest, NoAnswerInTenSecondsEndsTheDaemon) {
    // A reply with the text "2" for an id is no reply to call 2.
    fake_.script(J(R"({"daemons": [{"methods": {"terminal.list": {"id": "2", "result": []}}}, {}]})"));
    const auto start = Clock::now();
    EXPECT_EQ(shown(call(client_, "terminal.list")), "! tavro-core did not answer: TimeoutError");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 14s);
    ASSERT_TRUE(gone(fake_.daemon_pids().at(0)));
    EXPECT_EQ(shown(call(client_, "terminal.list")), "[]");
    EXPECT_EQ(fake_.methods(), (std::vector<std::string>{"hello", "terminal.list", "hello", "terminal.list"}));
}

TEST_F(CoreClientTest, AHelloWithoutAnswerFailsTheCallUnsent) {
    fake_.script(J(R"({"daemons": [{"methods": {"hello": {"silent": true}}}, {}]})"));
    EXPECT_EQ(shown(call(client_, "terminal.list")), "! tavro-core did not answer: TimeoutError");
    EXPECT_EQ(fake_.methods(), (std::vector<std::string>{"hello"}));
    EXPECT_EQ(shown(call(client_, "terminal.list")), "[]");
}

TEST_F(CoreClientTest, AHelloRefusedByTheDaemonIsNotRepeated) {
    fake_.script(J(R"({"methods": {"hello": {"error": {"message": "too old"}}}})"));
    EXPECT_EQ(shown(call(client_, "terminal.list")), "! too old");
    EXPECT_EQ(shown(call(client_, "terminal.list")), "[]");
    EXPECT_EQ(fake_.methods(), (std::vector<std::string>{"hello", "terminal.list"}));
    EXPECT_EQ(request_ids(), (std::vector<std::int64_t>{1, 2}));
}

// An old daemon's output can end long after the daemon was killed (a child of its own holds
// it open). Its end must fail only the calls sent to it, not those of its successor.
TEST_F(CoreClientTest, AnOldDaemonsLateEndOfOutputLeavesItsSuccessorsCallsAlone) {
    fake_.script(J(R"({"daemons": [
        {"methods": {"terminal.list": {"silent": true}}, "hold_output": 4},
        {"methods": {"terminal.list": {"delay": 7, "result": ["from the second"]}}}
    ]})"));
    EXPECT_EQ(shown(call(client_, "terminal.list")), "! tavro-core did not answer: TimeoutError");
    ASSERT_TRUE(gone(fake_.daemon_pids().at(0)));
    EXPECT_EQ(shown(call(client_, "terminal.list")), R"(["from the second"])");
}

// A daemon that stops reading its input: the blocked write counts against the call's ten
// seconds, and neither it nor the calls queued behind it wait longer than that.
TEST_F(CoreClientTest, ADaemonThatStopsReadingHoldsNobodyForever) {
    fake_.script(J(R"({"daemons": [{"methods": {"stop": {"result": {}, "stop_reading": true}}}, {}]})"));
    EXPECT_EQ(shown(call(client_, "stop")), "{}");  // now it reads nothing more
    const auto start = Clock::now();
    auto big = start_call(client_, "echo", Json::object({{"fill", std::string(4 << 20, 'x')}}));
    std::this_thread::sleep_for(500ms);
    auto behind = start_call(client_, "terminal.list");
    EXPECT_EQ(shown(big.get()), "! tavro-core did not answer: TimeoutError");
    const std::string second = shown(behind.get());
    EXPECT_LT(Clock::now() - start, 14s);
    EXPECT_TRUE(second == "! tavro-core did not answer: TimeoutError" ||
                second == "! tavro-core did not answer: BrokenPipeError" || second == "! tavro-core connection closed")
        << second;
    ASSERT_TRUE(gone(fake_.daemon_pids().at(0)));
    EXPECT_EQ(shown(call(client_, "terminal.list")), "[]");
    EXPECT_EQ(fake_.daemon_pids().size(), 2u);
}

long peak_resident_kib() {
    for (const std::string& line : support::split_lines(support::read_file("/proc/self/status"))) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(CoreClientTest, ReplyLinesUpToTheLimitAndNoFurther) {
    fake_.script(J(R"({"daemons": [{"methods": {
        "exact": {"result": "fits", "size": 8388608},
        "endless": {"result": "too long", "size": 67108864}
    }}, {}]})"));
    EXPECT_EQ(shown(call(client_, "exact")), R"("fits")");
    const long before = peak_resident_kib();
    const auto start = Clock::now();
    EXPECT_EQ(shown(call(client_, "endless")), "! tavro-core did not answer: TimeoutError");
    EXPECT_GE(Clock::now() - start, 9500ms);
    // The reader kept at most the limit: far less than the 64 MiB line.
    EXPECT_LT(peak_resident_kib() - before, 40 * 1024);
    EXPECT_EQ(shown(call(client_, "terminal.list")), "[]");
    EXPECT_EQ(fake_.daemon_pids().size(), 2u);
}

TEST_F(CoreClientTest, WithoutAProgramOrWhenItCannotStart) {
    CoreClient none(std::nullopt);
    EXPECT_EQ(shown(call(none, "terminal.list")), "! tavro-core is not installed on this host");

    support::TempDir dir("vesk-core-client");
    ASSERT_TRUE(dir.made());
    const auto not_executable = dir.path() / "tavro-core";
    support::write_file(not_executable, "#!/bin/sh\n");
    ::chmod(not_executable.c_str(), 0644);
    CoreClient broken(not_executable.string());
    auto failed = call(broken, "terminal.list");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_core_start_failure(failed.error()));
    EXPECT_EQ(failed.error().text(), "Permission denied (os error 13)");
    EXPECT_FALSE(is_core_start_failure(fail(std::string(kCoreConnectionClosed))));

    // The lookup: VESK_CORE_PATH decides alone when set, even when it names a folder.
    ::setenv("VESK_CORE_PATH", dir.path().c_str(), 1);
    EXPECT_EQ(new_core_client()->program(), std::nullopt);
    ::setenv("VESK_CORE_PATH", FakeCore::program().c_str(), 1);
    EXPECT_EQ(new_core_client()->program(), FakeCore::program());
    ::unsetenv("VESK_CORE_PATH");
}

}  // namespace
}  // namespace vesk
