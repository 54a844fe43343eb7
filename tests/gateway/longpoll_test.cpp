#include "gateway/longpoll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/changes.h"
#include "async/taskguard.h"
#include "base/siphash.h"
#include "runtime/runtime.h"
#include "support/proc.h"
#include "support/runtime.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using support::eventually;

// ---- Arguments and answers ----

TEST(LongpollWaitDuration, ReadsNumbersAndDecimalTextsCappedAt25Seconds) {
    struct Case {
        Json value;
        std::optional<std::chrono::nanoseconds> expected;
    };
    const Case cases[] = {
        {Json(5), 5s},
        {Json(7.5), 7500ms},
        {Json(100), 25s},
        {Json(25.000001), 25s},
        {Json(1e308), 25s},
        {Json("7.5"), 7500ms},
        {Json(" \t7.5\n "), 7500ms},
        {Json("\u3000" "2"), 2s},  // ideographic space is Unicode white space
        {Json("90"), 25s},
        {Json("+2"), 2s},
        {Json(".5"), 500ms},
        {Json("5."), 5s},
        {Json("1e1"), 10s},
        {Json("2.5E-1"), 250ms},
        {Json(0), std::nullopt},
        {Json(-3), std::nullopt},
        {Json(-0.0), std::nullopt},
        {Json(std::nan("")), std::nullopt},
        {Json(INFINITY), std::nullopt},
        {Json("0"), std::nullopt},
        {Json("-3"), std::nullopt},
        {Json("nan"), std::nullopt},
        {Json("inf"), std::nullopt},
        {Json("infinity"), std::nullopt},
        {Json("1e400"), std::nullopt},
        {Json("1e-400"), std::nullopt},
        {Json("abc"), std::nullopt},
        {Json(""), std::nullopt},
        {Json("   "), std::nullopt},
        {Json("."), std::nullopt},
        {Json("1e"), std::nullopt},
        {Json("1_0"), std::nullopt},
        {Json("0x10"), std::nullopt},
        {Json("5s"), std::nullopt},
        {Json("++5"), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json(true), std::nullopt},
        {Json::array({5}), std::nullopt},
        {Json::object({{"wait", 5}}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wait_duration(c.value), c.expected) << c.value.dump();
    }
}

TEST(LongpollAnswer, FailuresAndAnswersInTheirTextForms) {
    struct Case {
        Error failure;
        const char* text;
    };
    const Case cases[] = {
        {Error("core daemon is not running"), "CoreError('core daemon is not running')"},
        {Error("it's gone"), "CoreError(\"it's gone\")"},
        {Error("bad reply").context("core_state"), "CoreError('core_state: bad reply')"},
        {Error::from_errno(ENOENT), "OSError('No such file or directory (os error 2)')"},
        {Error("pipe closed").with_type("OSError"), "OSError('pipe closed')"},
    };
    for (const auto& c : cases) EXPECT_EQ(longpoll_error_text(c.failure), c.text);

    auto state = std::make_shared<const Json>(Json::object({{"b", 1}, {"a", "é"}}));
    const LongpollOutcome ok{state, state_version_tag(*state), false};
    EXPECT_EQ(json_dumps(longpoll_answer(ok), kJsonPythonDefault),
              "{\"ok\": true, \"result\": {\"b\": 1, \"a\": \"\\u00e9\"}, \"version\": \"" +
                  json_version_tag(*state) + "\", \"waited\": false}");
    const LongpollOutcome failed{Error("no core"), "", true};
    EXPECT_EQ(json_dumps(longpoll_answer(failed), kJsonPythonDefault),
              "{\"ok\": false, \"error\": \"CoreError('no core')\"}");
}

// ---- Slots and kinds ----

TEST(LongpollSlots, EightPerKeyAndEachGivenBackWhenDropped) {
    std::vector<LongpollSlotGuard> held;
    for (std::uint64_t i = 0; i < kLongpollSlotsPerKey; ++i) {
        auto slot = acquire_longpoll_slot("slots-device");
        ASSERT_TRUE(slot) << i;
        EXPECT_EQ(slot->key(), "slots-device");
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(acquire_longpoll_slot("slots-device"));
    EXPECT_FALSE(acquire_longpoll_slot("slots-device"));  // a refusal takes nothing
    auto other = acquire_longpoll_slot("slots-other-device");
    EXPECT_TRUE(other);

    // A moved guard gives back its one slot once, from where it went.
    LongpollSlotGuard moved = std::move(held.back());
    held.pop_back();
    EXPECT_FALSE(acquire_longpoll_slot("slots-device"));
    moved = std::move(held.back());  // the slot `moved` held goes back here
    held.pop_back();
    auto again = acquire_longpoll_slot("slots-device");
    ASSERT_TRUE(again);
    EXPECT_FALSE(acquire_longpoll_slot("slots-device"));

    held.clear();
    again.reset();
    { LongpollSlotGuard last = std::move(moved); }
    for (std::uint64_t i = 0; i < kLongpollSlotsPerKey; ++i)
        held.push_back(std::move(*acquire_longpoll_slot("slots-device")));
    EXPECT_FALSE(acquire_longpoll_slot("slots-device"));
}

TEST(LongpollSlots, OneNotifierPerKindForTheLifeOfTheProcess) {
    auto tui = longpoll_notifier("kinds-tui");
    EXPECT_EQ(longpoll_notifier("kinds-tui"), tui);
    EXPECT_NE(longpoll_notifier("kinds-core"), tui);
    const LongpollNotifier* raw = tui.get();
    tui.reset();
    EXPECT_EQ(longpoll_notifier("kinds-tui").get(), raw);
}

// ---- The waits ----

// A state that the tests change at will, with its computation and what was seen of it. Held by
// shared pointer in the computations, so a task that unwinds late still finds it.
class TestState : public std::enable_shared_from_this<TestState> {
public:
    explicit TestState(Json value) : value_(std::move(value)) {}

    void set(Json value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
    }
    std::string tag() {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_version_tag(value_);
    }
    void fail_with(std::optional<Error> failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::move(failure);
    }
    // Computations from now on wait until open_gate.
    void close_gate() {
        std::lock_guard<std::mutex> lock(mutex_);
        gate_closed_ = true;
    }
    void open_gate() {
        std::vector<HandoffSender<bool>> waiting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gate_closed_ = false;
            waiting.swap(gate_);
        }
        for (auto& w : waiting) w.send(true);
    }

    LongpollCompute compute() {
        return [self = shared_from_this()] { return self->run(); };
    }

    int started() const { return started_.load(); }
    int finished() const { return finished_.load(); }
    int dropped() const { return dropped_.load(); }
    int most_at_once() const { return most_at_once_.load(); }

private:
    struct Running {
        TestState& s;
        bool done = false;
        explicit Running(TestState& state) : s(state) {
            s.started_.fetch_add(1);
            const int now = s.active_.fetch_add(1) + 1;
            int most = s.most_at_once_.load();
            while (now > most && !s.most_at_once_.compare_exchange_weak(most, now)) {
            }
        }
        ~Running() {
            s.active_.fetch_sub(1);
            (done ? s.finished_ : s.dropped_).fetch_add(1);
        }
    };

    // Reads the state when it begins, like a tavro call, and answers when the gate lets it.
    awaitable<Result<Json>> run() {
        auto ex = co_await asio::this_coro::executor;
        Handoff<bool> gate(ex);
        bool wait_for_gate = false;
        std::optional<Result<Json>> seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failure_) seen.emplace(*failure_);
            else seen.emplace(value_);
            if (gate_closed_) {
                gate_.push_back(gate.sender());
                wait_for_gate = true;
            }
        }
        // Counted as started only once the state is read (nothing above suspends), so a test
        // that sees it started and then changes the state knows which one was read.
        Running running(*this);
        if (wait_for_gate) {
            auto opened = co_await gate.wait();
            (void)opened;
        }
        running.done = true;
        co_return std::move(*seen);
    }

    std::mutex mutex_;
    Json value_;
    std::optional<Error> failure_;
    bool gate_closed_ = false;
    std::vector<HandoffSender<bool>> gate_;
    std::atomic<int> started_{0}, finished_{0}, dropped_{0}, active_{0}, most_at_once_{0};
};

// A wait running in a task of its own; its outcome arrives through the future.
struct RunningWait {
    std::future<LongpollOutcome> outcome;
    TaskGuard task;
    bool answered() const { return outcome.wait_for(0s) == std::future_status::ready; }
};

class LongpollWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt_ = support::make_runtime(4);
        ASSERT_TRUE(rt_);
    }
    void TearDown() override { rt_.reset(); }

    RunningWait start(std::string kind, std::string key, std::optional<std::chrono::nanoseconds> wait,
                      std::string v, LongpollCompute compute, const Clock& clock = real_clock()) {
        auto promise = std::make_shared<std::promise<LongpollOutcome>>();
        auto future = promise->get_future();
        auto body = [](std::string kind, std::string key, std::optional<std::chrono::nanoseconds> wait,
                       std::string v, LongpollCompute compute, const Clock* clock,
                       std::shared_ptr<std::promise<LongpollOutcome>> promise) -> awaitable<void> {
            auto op = longpoll_wait(std::move(kind), std::move(key), wait, std::move(v),
                                    std::move(compute), *clock);
            LongpollOutcome outcome = co_await std::move(op);
            promise->set_value(std::move(outcome));
        };
        TaskGuard task = spawn_on(rt_->executor(), body(std::move(kind), std::move(key), wait, std::move(v),
                                                        std::move(compute), &clock, promise));
        return RunningWait{std::move(future), std::move(task)};
    }

    // Whether all kLongpollSlotsPerKey slots of `key` are free.
    static bool all_slots_free(const std::string& key) {
        std::vector<LongpollSlotGuard> taken;
        for (std::uint64_t i = 0; i < kLongpollSlotsPerKey; ++i) {
            auto slot = acquire_longpoll_slot(key);
            if (!slot) return false;
            taken.push_back(std::move(*slot));
        }
        return true;
    }

    std::unique_ptr<Runtime> rt_;
};

constexpr auto kAnswerLimit = 30s;

LongpollOutcome answer_of(RunningWait& w) {
    if (w.outcome.wait_for(kAnswerLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the wait gave no answer";
        return LongpollOutcome{Error("no answer"), "", true};
    }
    return w.outcome.get();
}

void expect_state(const LongpollOutcome& o, const Json& state, bool waited) {
    ASSERT_TRUE(o.result.ok()) << o.result.error().text();
    EXPECT_EQ(**o.result, state);
    EXPECT_EQ(o.version, state_version_tag(state));
    EXPECT_EQ(o.waited, waited);
}

TEST_F(LongpollWaitTest, WithoutAWaitOrAVersionTheStateIsComputedOnceAndAnsweredAtOnce) {
    const Json a = {{"panes", Json::array({1, 2})}};
    auto state = std::make_shared<TestState>(a);
    // Every slot of the key is taken: an immediate answer needs none.
    std::vector<LongpollSlotGuard> slots;
    while (auto s = acquire_longpoll_slot("once-device")) slots.push_back(std::move(*s));

    struct Case {
        std::optional<std::chrono::nanoseconds> wait;
        std::string v;
    };
    const Case cases[] = {{std::nullopt, state->tag()}, {std::nullopt, "0123456789abcdef"}, {10s, ""}};
    int runs = 0;
    for (const auto& c : cases) {
        auto w = start("once", "once-device", c.wait, c.v, state->compute());
        expect_state(answer_of(w), a, true);
        EXPECT_EQ(state->started(), ++runs);
    }
    state->fail_with(Error("core daemon is not running"));
    auto failed = start("once", "once-device", std::nullopt, "", state->compute());
    const LongpollOutcome o = answer_of(failed);
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(longpoll_error_text(o.result.error()), "CoreError('core daemon is not running')");
    EXPECT_EQ(o.version, "");
    EXPECT_TRUE(o.waited);
}

TEST_F(LongpollWaitTest, AnUnchangedStateIsAnsweredAtTheDeadlineFromOneComputation) {
    const Json a = {{"v", 1}};
    auto state = std::make_shared<TestState>(a);
    const auto wait = 300ms;
    const auto began = std::chrono::steady_clock::now();
    auto w = start("deadline", "deadline-device", wait, state->tag(), state->compute());
    const LongpollOutcome o = answer_of(w);
    EXPECT_GE(std::chrono::steady_clock::now() - began, wait);
    expect_state(o, a, true);
    // The check at the deadline reused the computation made when the wait began.
    EXPECT_EQ(state->started(), 1);
    EXPECT_TRUE(all_slots_free("deadline-device"));
}

TEST_F(LongpollWaitTest, ANoticeFromAnotherThreadEndsEveryWaitAndOneComputationServesAKind) {
    constexpr int kWaiters = 6;
    const Json a = {{"v", "a"}};
    const Json b = {{"v", "b"}};
    auto state = std::make_shared<TestState>(a);
    auto other = std::make_shared<TestState>(a);  // the same state, another kind
    const std::string v = state->tag();
    state->close_gate();
    const std::size_t registered_before = state_change_waiters();
    std::vector<RunningWait> waits;
    for (int i = 0; i < kWaiters; ++i)
        waits.push_back(start("shared", "shared-device-" + std::to_string(i % 2), 20s, v, state->compute()));
    auto other_wait = start("shared-other", "shared-device-0", 20s, v, other->compute());
    // Every wait has begun (it registers after reading its start) before the first
    // computation may end, so all of them may reuse it.
    ASSERT_TRUE(eventually([&] { return state_change_waiters() >= registered_before + kWaiters + 1; }));
    state->open_gate();
    ASSERT_TRUE(eventually([&] { return state->finished() == 1 && other->finished() == 1; }));
    EXPECT_EQ(state->started(), 1);
    EXPECT_EQ(state->most_at_once(), 1);
    for (auto& w : waits) EXPECT_FALSE(w.answered());

    state->set(b);
    other->set(b);
    std::thread notifier([] { notify_state_changed(); });
    notifier.join();
    for (auto& w : waits) expect_state(answer_of(w), b, true);
    expect_state(answer_of(other_wait), b, true);
    EXPECT_EQ(state->started(), 2);
    EXPECT_EQ(state->most_at_once(), 1);
    EXPECT_EQ(other->started(), 2);
    EXPECT_TRUE(all_slots_free("shared-device-0"));
    EXPECT_TRUE(all_slots_free("shared-device-1"));
}

TEST_F(LongpollWaitTest, TheNinthWaitOfOneKeyIsAnsweredAtOnceAndAFreedSlotIsTakenAgain) {
    const Json a = {{"v", 1}};
    const Json b = {{"v", 2}};
    auto state = std::make_shared<TestState>(a);
    const std::string v = state->tag();
    const std::size_t registered_before = state_change_waiters();
    std::vector<RunningWait> held;
    for (std::uint64_t i = 0; i < kLongpollSlotsPerKey; ++i)
        held.push_back(start("ninth", "ninth-device", 20s, v, state->compute()));
    ASSERT_TRUE(eventually([&] { return state_change_waiters() >= registered_before + kLongpollSlotsPerKey; }));

    auto ninth = start("ninth", "ninth-device", 20s, v, state->compute());
    expect_state(answer_of(ninth), a, false);
    for (auto& w : held) EXPECT_FALSE(w.answered());

    // One held wait is abandoned: its slot goes back and a new wait holds it.
    held.front().task.abort();
    held.erase(held.begin());
    RunningWait tenth;
    ASSERT_TRUE(eventually([&] {
        auto w = start("ninth", "ninth-device", 20s, v, state->compute());
        if (w.outcome.wait_for(100ms) == std::future_status::ready) return false;  // refused
        tenth = std::move(w);
        return true;
    }));
    held.push_back(std::move(tenth));

    state->set(b);
    notify_state_changed();
    for (auto& w : held) expect_state(answer_of(w), b, true);
    EXPECT_TRUE(all_slots_free("ninth-device"));
}

TEST_F(LongpollWaitTest, AnAbandonedWaitGivesBackItsSlotAndTheKindAndDropsItsComputation) {
    const Json a = {{"v", 1}};
    auto state = std::make_shared<TestState>(a);
    state->close_gate();
    const std::size_t registered_before = state_change_waiters();
    auto first = start("abandon", "abandon-first", 20s, "other-tag", state->compute());
    ASSERT_TRUE(eventually([&] { return state->started() == 1; }));
    // The second waits behind the first, which holds the kind while it computes.
    auto second = start("abandon", "abandon-second", 20s, "other-tag", state->compute());
    ASSERT_TRUE(eventually([&] { return state_change_waiters() >= registered_before + 2; }));
    EXPECT_FALSE(all_slots_free("abandon-first"));

    first.task.abort();
    ASSERT_TRUE(eventually([&] { return state->dropped() == 1; }));
    ASSERT_TRUE(eventually([&] { return all_slots_free("abandon-first"); }));
    // The kind went to the second wait, whose computation now waits at the gate.
    ASSERT_TRUE(eventually([&] { return state->started() == 2; }));
    state->open_gate();
    expect_state(answer_of(second), a, true);
    EXPECT_EQ(state->dropped(), 1);
    EXPECT_EQ(state->finished(), 1);

    // A wait abandoned while it sleeps also leaves nothing behind.
    auto sleeper = start("abandon", "abandon-first", 20s, state->tag(), state->compute());
    ASSERT_TRUE(eventually([&] { return state_change_waiters() >= registered_before + 1; }));
    sleeper.task.abort();
    ASSERT_TRUE(eventually([&] { return all_slots_free("abandon-first"); }));
    EXPECT_TRUE(eventually([&] { return state_change_waiters() == registered_before; }));
}

TEST_F(LongpollWaitTest, AWaitAbandonedInTheQueueForTheKindLeavesTheQueue) {
    const Json a = {{"v", 1}};
    auto state = std::make_shared<TestState>(a);
    state->close_gate();
    const std::size_t registered_before = state_change_waiters();
    auto computing = start("queue", "queue-a", 20s, "other-tag", state->compute());
    ASSERT_TRUE(eventually([&] { return state->started() == 1; }));
    auto queued = start("queue", "queue-b", 20s, "other-tag", state->compute());
    auto behind = start("queue", "queue-c", 20s, "other-tag", state->compute());
    ASSERT_TRUE(eventually([&] { return state_change_waiters() >= registered_before + 3; }));
    queued.task.abort();
    ASSERT_TRUE(eventually([&] { return all_slots_free("queue-b"); }));
    // The kind passes from the first wait straight to the last, which reuses its computation.
    state->open_gate();
    expect_state(answer_of(computing), a, true);
    expect_state(answer_of(behind), a, true);
    EXPECT_EQ(state->started(), 1);
}

TEST_F(LongpollWaitTest, AFailedComputationEndsTheWaitAtOnceAndFreesTheSlot) {
    const Json a = {{"v", 1}};
    auto state = std::make_shared<TestState>(a);
    const std::size_t registered_before = state_change_waiters();
    auto w = start("failure", "failure-device", 20s, state->tag(), state->compute());
    ASSERT_TRUE(eventually([&] {
        return state->finished() == 1 && state_change_waiters() >= registered_before + 1;
    }));
    state->fail_with(Error::from_errno(EPIPE));
    notify_state_changed();
    const LongpollOutcome o = answer_of(w);
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(longpoll_error_text(o.result.error()), "OSError('Broken pipe (os error 32)')");
    EXPECT_EQ(o.version, "");
    EXPECT_TRUE(o.waited);
    EXPECT_TRUE(all_slots_free("failure-device"));
}

// ---- The wait's schedule, on virtual time ----

// Virtual time that also records the deadline of every sleep asked of it, so a test can tell
// which sleep a wait has entered before it moves the time.
class RecordingClock final : public Clock {
public:
    SteadyTime now() const override { return inner_.now(); }
    SystemTime system_now() const override { return inner_.system_now(); }
    awaitable<void> sleep_until(SteadyTime deadline) const override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.push_back(deadline);
        }
        return inner_.sleep_until(deadline);
    }
    bool asked(SteadyTime deadline) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(asked_.begin(), asked_.end(), deadline) != asked_.end();
    }
    void advance(std::chrono::nanoseconds step) { inner_.advance(step); }

private:
    VirtualClock inner_;
    mutable std::mutex mutex_;
    mutable std::vector<SteadyTime> asked_;
};

class LongpollScheduleTest : public LongpollWaitTest {
protected:
    RecordingClock clock_;  // outlives the runtime, which stops in TearDown
};

TEST_F(LongpollScheduleTest, WakeUpsSettleBeforeTheCheckAndUnannouncedChangesShowAtTheRecheck) {
    const Json a = {{"v", 1}};
    const Json b = {{"v", 2}};
    auto state = std::make_shared<TestState>(a);
    const SteadyTime t0 = clock_.now();
    auto w = start("schedule", "schedule-device", 20s, state->tag(), state->compute(), clock_);
    ASSERT_TRUE(eventually([&] { return clock_.asked(t0 + kLongpollRecheck); }));
    EXPECT_EQ(state->started(), 1);

    // A notice that leaves the tag as it was: the state is computed afresh once the settle
    // pause has passed, and the wait goes on.
    notify_state_changed();
    ASSERT_TRUE(eventually([&] { return clock_.asked(t0 + kLongpollWakeSettle); }));
    EXPECT_EQ(state->started(), 1);
    clock_.advance(kLongpollWakeSettle);
    const SteadyTime t1 = t0 + kLongpollWakeSettle;
    ASSERT_TRUE(eventually([&] { return clock_.asked(t1 + kLongpollRecheck); }));
    EXPECT_EQ(state->started(), 2);
    EXPECT_FALSE(w.answered());

    // A change nobody announces is seen at the next recheck, not before.
    state->set(b);
    clock_.advance(kLongpollRecheck - 1ms);
    EXPECT_FALSE(eventually([&] { return w.answered(); }, 50ms));
    clock_.advance(1ms);
    expect_state(answer_of(w), b, true);
    EXPECT_EQ(state->started(), 3);
}

TEST_F(LongpollScheduleTest, AWaitShorterThanTheRecheckSleepsToItsDeadline) {
    const Json a = {{"v", 1}};
    auto state = std::make_shared<TestState>(a);
    const SteadyTime t0 = clock_.now();
    auto w = start("schedule-short", "schedule-short-device", 700ms, state->tag(), state->compute(), clock_);
    ASSERT_TRUE(eventually([&] { return clock_.asked(t0 + 700ms); }));
    EXPECT_FALSE(w.answered());
    clock_.advance(700ms);
    expect_state(answer_of(w), a, true);
    EXPECT_EQ(state->started(), 1);
}

TEST_F(LongpollScheduleTest, ANoticeWhileTheStateIsComputedIsNotLost) {
    const Json a = {{"v", 1}};
    const Json b = {{"v", 2}};
    auto state = std::make_shared<TestState>(a);
    state->close_gate();
    const SteadyTime t0 = clock_.now();
    auto w = start("schedule-during", "schedule-during-device", 20s, state->tag(), state->compute(), clock_);
    ASSERT_TRUE(eventually([&] { return state->started() == 1; }));
    // The computation has read A; the change and its notice come before it ends.
    state->set(b);
    notify_state_changed();
    state->open_gate();
    // The wait registered before it computed, so it was woken and settles; the cache it left
    // carries the count from before the notice, so the next check computes again.
    ASSERT_TRUE(eventually([&] { return clock_.asked(t0 + kLongpollWakeSettle); }));
    EXPECT_FALSE(w.answered());
    clock_.advance(kLongpollWakeSettle);
    expect_state(answer_of(w), b, true);
    EXPECT_EQ(state->started(), 2);
}

// ---- The wake-all itself ----

TEST_F(LongpollWaitTest, AWakeReachesEveryRegistrationOfThatMomentAndIsNotKept) {
    constexpr int kWaiters = 16;
    const std::size_t registered_before = state_change_waiters();
    std::atomic<int> woken{0}, timed_out{0};
    auto body = [](std::atomic<int>* woken, std::atomic<int>* timed_out) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        StateChangeWaiter waiter(ex);
        auto wait = waiter.wait_until(real_clock(), real_clock().now() + 1h);
        const bool was_woken = co_await std::move(wait);
        (was_woken ? *woken : *timed_out).fetch_add(1);
    };
    std::vector<TaskGuard> tasks;
    for (int i = 0; i < kWaiters; ++i) tasks.push_back(spawn_on(rt_->executor(), body(&woken, &timed_out)));
    ASSERT_TRUE(eventually([&] { return state_change_waiters() == registered_before + kWaiters; }));
    std::thread([] { notify_state_changed(); }).join();
    ASSERT_TRUE(eventually([&] { return woken.load() == kWaiters; }));
    EXPECT_EQ(timed_out.load(), 0);
    EXPECT_EQ(state_change_waiters(), registered_before);

    // Registered after the wake: not woken by it. Registered before a wake but waiting only
    // after it: woken at once.
    auto late_and_early = [](std::atomic<int>* woken, std::atomic<int>* timed_out) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            StateChangeWaiter late(ex);
            auto wait = late.wait_until(real_clock(), real_clock().now() + 100ms);
            const bool was_woken = co_await std::move(wait);
            (was_woken ? *woken : *timed_out).fetch_add(1);
        }
        StateChangeWaiter early(ex);
        notify_state_changed();
        auto wait = early.wait_until(real_clock(), real_clock().now() + 1h);
        const bool was_woken = co_await std::move(wait);
        (was_woken ? *woken : *timed_out).fetch_add(1);
    };
    woken = 0;
    tasks.push_back(spawn_on(rt_->executor(), late_and_early(&woken, &timed_out)));
    ASSERT_TRUE(eventually([&] { return woken.load() + timed_out.load() == 2; }));
    EXPECT_EQ(timed_out.load(), 1);
    EXPECT_EQ(woken.load(), 1);
}

}  // namespace
}  // namespace vesk
