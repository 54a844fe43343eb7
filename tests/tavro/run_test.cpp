// The tavro runner against the scriptable fake tavro: result forms, failures, limits.
#include "tavro/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "runtime/runtime.h"
#include "support/runtime.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeTavro;

bool process_exists(int pid) {
    // A zombie still has a /proc entry; it counts as gone only once reaped.
    return fs::exists("/proc/" + std::to_string(pid));
}

template <class F>
bool eventually(F done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

int read_pid(const fs::path& file) {
    std::ifstream in(file);
    int pid = -1;
    in >> pid;
    return pid;
}

// A two-worker runtime per test (rt_) and the fake tavro.
class TavroRunTest : public support::RuntimeTest {
protected:
    TavroResult<Json> run(std::vector<std::string> args,
                          const TavroLocator& locator = TavroLocator::with_path(FakeTavro::program())) {
        return rt_->block_on(run_tavro(kTavroCallTimeout, locator, std::move(args)));
    }

    FakeTavro fake_;
};

TEST_F(TavroRunTest, WithoutTavroNothingStarts) {
    // tavro "installed" after the locator was built: the locator still has none.
    const std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", fake_.dir().c_str(), 1);
    ::unsetenv("VESK_TAVRO_PATH");
    ::setenv("HOME", fake_.dir().c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    const TavroLocator none = new_tavro_locator();
    ::setenv("VESK_TAVRO_PATH", FakeTavro::program().c_str(), 1);
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_FALSE(tavro_available(none));

    for (const TavroLocator& locator : {none, TavroLocator(), TavroLocator::with_path("")}) {
        auto reply = run({"agent", "list"}, locator);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().message(), "tavro binary not found");
        EXPECT_TRUE(reply.error().data().is_null());
    }
    EXPECT_TRUE(fake_.calls().empty());
    ::unsetenv("VESK_TAVRO_PATH");
}

TEST_F(TavroRunTest, ArgumentsArePassedOneEachAndUnchanged) {
    fake_.script({{"raw-args", Json::object()}});
    const std::vector<std::string> args{"raw-args", "p1", "--", "two words", "",
                                        "caf\xc3\xa9 \"q\" 'x' $HOME *", "--help"};
    auto reply = run(args);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(fake_.calls(), std::vector<std::vector<std::string>>{args});
}

struct OutputCase {
    const char* name;
    const char* answer;    // the fake's scripted answer, JSON
    const char* expected;  // the result, JSON
};

TEST_F(TavroRunTest, SuccessForms) {
    const OutputCase cases[] = {
        {"blank output is null", R"({"stdout": " \n\t \r\n"})", "null"},
        {"nothing at all is null", R"({})", "null"},
        {"python white space only is null", R"({"stdout": "\u3000\u2028\u001c\n"})", "null"},
        {"a JSON document", R"({"stdout": "\n  {\"a\": [1, 2.5, null]}\n\n"})", R"({"a": [1, 2.5, null]})"},
        {"a JSON text", R"({"stdout": "\"hi\""})", R"("hi")"},
        {"a plain word", R"({"stdout": "word\n"})", R"({"raw": "word"})"},
        {"JSON followed by more text", R"({"stdout": "{\"a\": 1} trailing\n"})",
         R"({"raw": "{\"a\": 1} trailing"})"},
        {"stripped with python's set before parsing", R"({"stdout": "\u3000[1]\u0085"})", "[1]"},
        {"invalid UTF-8 becomes U+FFFD", R"({"stdout_hex": "ff61e282"})", R"({"raw": "\ufffda\ufffd"})"},
        {"standard error is ignored on success", R"({"stdout": "1", "stderr": "warning"})", "1"},
        {"NaN as Python's json reads it", R"({"stdout": "[NaN]"})", "[NaN]"},
    };
    for (const auto& c : cases) {
        fake_.script({{"api snapshot", Json::parse(c.answer)}});
        auto reply = run({"api", "snapshot"});
        ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().message();
        EXPECT_EQ(json_dumps(*reply, kJsonPythonDefault),
                  json_dumps(parse_json(c.expected).value(), kJsonPythonDefault))
            << c.name;
    }
}

struct FailureCase {
    const char* name;
    const char* answer;
    const char* message;
    const char* data;  // JSON
};

TEST_F(TavroRunTest, FailureForms) {
    const FailureCase cases[] = {
        {"JSON error object on standard error", R"({"exit": 2, "stderr": "{\"error\": {\"code\": \"x\"}}\n", "stdout": "out"})",
         R"({"error": {"code": "x"}})", R"({"error": {"code": "x"}})"},
        {"standard error text wins", R"({"exit": 1, "stderr": "  bad thing \n", "stdout": "{}"})", "bad thing",
         "null"},
        {"only standard output", R"({"exit": 1, "stdout": "\n no such pane \n"})", "no such pane", "null"},
        {"blank standard error falls back to standard output", R"({"exit": 1, "stderr": " \n", "stdout": "[1, 2]"})",
         "[1, 2]", "[1, 2]"},
        {"nothing printed", R"({"exit": 3})", "tavro exited 3", "null"},
        {"exit 255", R"({"exit": 255, "stdout": "\t"})", "tavro exited 255", "null"},
        {"ended by a signal", R"({"signal": 9})", "tavro exited -9", "null"},
        {"invalid UTF-8 in standard error", R"({"exit": 1, "stderr_hex": "6f6bff"})", "ok\xef\xbf\xbd", "null"},
    };
    for (const auto& c : cases) {
        fake_.script({{"agent", Json::parse(c.answer)}});
        auto reply = run({"agent", "list"});
        ASSERT_FALSE(reply.ok()) << c.name;
        EXPECT_EQ(reply.error().message(), c.message) << c.name;
        EXPECT_EQ(json_dumps(reply.error().data(), kJsonPythonDefault),
                  json_dumps(parse_json(c.data).value(), kJsonPythonDefault))
            << c.name;
    }
}

TEST_F(TavroRunTest, ExitCodesPrintAsSigned32Bit) {
    EXPECT_EQ(tavro_exit_error(3, "", "").message(), "tavro exited 3");
    EXPECT_EQ(tavro_exit_error(0x7FFFFFFF, "", "").message(), "tavro exited 2147483647");
    EXPECT_EQ(tavro_exit_error(0x80000000LL, "", "").message(), "tavro exited -2147483648");
    EXPECT_EQ(tavro_exit_error(0xC0000005LL, "", " ").message(), "tavro exited -1073741819");
    EXPECT_EQ(tavro_exit_error(0xFFFFFFFFLL, "", "").message(), "tavro exited -1");
    EXPECT_EQ(tavro_exit_error(-15, "", "").message(), "tavro exited -15");
}

TEST_F(TavroRunTest, StartFailuresAreWorded) {
    const std::string missing = (fake_.dir() / "no\\such" / "tavro").string();
    auto reply = run({"agent", "list"}, TavroLocator::with_path(missing));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(),
              "[Errno 2] No such file or directory (os error 2): '" + fake_.dir().string() +
                  "/no\\\\such/tavro'");
    EXPECT_TRUE(reply.error().data().is_null());

    // A relative name is run from the current folder, never looked up on PATH.
    reply = run({"agent", "list"}, TavroLocator::with_path("vesk-no-such-tavro"));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "[Errno 2] No such file or directory (os error 2): 'vesk-no-such-tavro'");

    // Any plain file can be named; one that is not executable fails only here.
    const std::string plain = (fake_.dir() / "tavro.txt").string();
    std::ofstream(plain) << "not a program\n";
    ::chmod(plain.c_str(), 0644);
    reply = run({"agent", "list"}, TavroLocator::with_path(plain));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "[Errno 13] Permission denied (os error 13): '" + plain + "'");
}

TEST_F(TavroRunTest, EnvironmentIsTakenAtEachCallAndStandardInputIsNull) {
    fake_.script({{"api", {{"echo", true}, {"echo_stdin", true}, {"echo_env", {"VESK_RUN_TEST_VAR"}}}}});
    ::setenv("VESK_RUN_TEST_VAR", "first", 1);
    auto one = run({"api", "snapshot"});
    ::setenv("VESK_RUN_TEST_VAR", "second", 1);
    auto two = run({"api", "snapshot"});
    ::unsetenv("VESK_RUN_TEST_VAR");
    ASSERT_TRUE(one.ok() && two.ok());
    EXPECT_EQ((*one)["env"]["VESK_RUN_TEST_VAR"], "first");
    EXPECT_EQ((*two)["env"]["VESK_RUN_TEST_VAR"], "second");
    EXPECT_EQ((*one)["stdin"], "");
    EXPECT_EQ((*one)["cwd"], fs::current_path().string());
}

// The fake sleeps far past the limit; on a virtual clock the limit is exact.
TEST_F(TavroRunTest, ACallPastItsLimitTimesOutAndTheChildIsGone) {
    const fs::path pid_file = fake_.dir() / "pid";
    fake_.script({{"pane read", {{"pid_file", pid_file.string()}, {"delay", 600}}}});
    VirtualClock clock;
    struct Outcome {
        std::atomic<bool> done{false};
        std::optional<TavroResult<Json>> reply;
    };
    auto outcome = std::make_shared<Outcome>();
    TaskGuard task = spawn([](std::shared_ptr<Outcome> out, const VirtualClock* clock) -> awaitable<void> {
        auto call = run_tavro(kTavroCallTimeout, TavroLocator::with_path(FakeTavro::program()),
                              {"pane", "read", "p 1"}, *clock);
        auto reply = co_await std::move(call);
        out->reply.emplace(std::move(reply));
        out->done = true;
    }(outcome, &clock));
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && clock.sleepers() == 1; }));
    const int pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);

    clock.advance(kTavroCallTimeout - 1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(outcome->done);
    EXPECT_TRUE(process_exists(pid));

    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return outcome->done.load(); }));
    ASSERT_FALSE(outcome->reply->ok());
    EXPECT_EQ(outcome->reply->error().message(), "tavro pane read p 1 timed out");
    EXPECT_TRUE(outcome->reply->error().data().is_null());
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
}

TEST_F(TavroRunTest, AnAbandonedCallKillsItsChild) {
    const fs::path pid_file = fake_.dir() / "pid";
    fake_.script({{"workspace", {{"pid_file", pid_file.string()}, {"delay", 600}}}});
    TaskGuard task = spawn([]() -> awaitable<void> {
        auto call = run_tavro(kTavroCallTimeout, TavroLocator::with_path(FakeTavro::program()),
                              {"workspace", "list"});
        auto reply = co_await std::move(call);
        (void)reply;
    }());
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    const int pid = read_pid(pid_file);
    task.abort();
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
}

TEST_F(TavroRunTest, AReplyPastTheCapIsAnError) {
    fake_.script({{"pane read", {{"stdout_fill", kTavroReplyLimit + 1}}}});
    auto reply = run({"pane", "read", "p1"});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "tavro pane read p1 printed more than 67108864 bytes");
}

TEST_F(TavroRunTest, ManyCallsAtOnce) {
    fake_.script({{"tab list", {{"echo", true}}}});
    auto answers = rt_->block_on([]() -> awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        std::vector<TaskGuard> tasks;
        auto results = std::make_shared<std::vector<std::optional<TavroResult<Json>>>>(16);
        auto left = std::make_shared<std::atomic<int>>(16);
        for (int i = 0; i < 16; ++i) {
            tasks.push_back(spawn([](int i, decltype(results) results, decltype(left) left) -> awaitable<void> {
                auto call = run_tavro(kTavroCallTimeout, TavroLocator::with_path(FakeTavro::program()),
                                      {"tab", "list", "--workspace", "w" + std::to_string(i)});
                auto reply = co_await std::move(call);
                (*results)[i].emplace(std::move(reply));
                --*left;
            }(i, results, left)));
        }
        while (*left > 0) co_await sleep_for(real_clock(), 5ms);
        for (auto& r : *results) seen.push_back(r->ok() ? (**r)["argv"][3].get<std::string>() : r->error().message());
        co_return seen;
    }());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(answers[i], "w" + std::to_string(i));
}

TEST(TavroCallErrorTest, DataIsNullUnlessGiven) {
    TavroCallError plain("boom");
    EXPECT_TRUE(plain.data().is_null());
    EXPECT_EQ(plain.to_error().text(), "boom");
    TavroCallError with("{}", Json::object());
    TavroCallError copy = with;
    EXPECT_TRUE(copy.data().is_object());
}

}  // namespace
}  // namespace vesk
