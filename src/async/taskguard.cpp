#include "async/taskguard.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdio>
#include <exception>

namespace vesk {

namespace detail {

struct TaskControl {
    std::shared_ptr<LifeFlag> life;
    // The task's strand; guarded by life->mutex. Emptied when the task has ended or has been
    // destroyed with its context, so no executor outlives the context it belongs to.
    Executor strand;
    // Emitted and cleared only on the task's strand (or while its context shuts down).
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    std::atomic<bool> aborted{false};
};

}  // namespace detail

namespace {

void report_task_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: a task failed: %s\n", e.what());
    } catch (...) {
        std::fputs("vesk: a task failed\n", stderr);
    }
    std::fflush(stderr);
}

// Clears the task's cancellation slot once the task's frames are gone: run on the strand
// after the completion handler, or, when the context shuts down first, as it is destroyed.
struct ClearSlot {
    std::shared_ptr<detail::TaskControl> control;
    ClearSlot(std::shared_ptr<detail::TaskControl> c) : control(std::move(c)) {}
    ClearSlot(ClearSlot&&) noexcept = default;
    ~ClearSlot() {
        if (control) control->signal.slot().clear();
    }
    void operator()() {}
};

// The completion handler of a spawned task. Whether it is called (the task ended) or only
// destroyed (its context shut down first), it lets go of the strand and of the slot's
// handler, which holds the strand too: no executor may outlive its context.
class TaskDone {
public:
    explicit TaskDone(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}
    TaskDone(TaskDone&&) noexcept = default;
    TaskDone& operator=(TaskDone&&) = delete;
    ~TaskDone() {
        if (!control_) return;
        control_->finished.store(true);
        control_->signal.slot().clear();
        Executor strand;
        {
            std::lock_guard<std::mutex> lock(control_->life->mutex);
            strand = std::exchange(control_->strand, Executor());
        }
        // The strand is let go unlocked: its last reference destroys the handlers still queued
        // on it, and the frames they own may hold senders that take the same lock.
    }

    void operator()(std::exception_ptr failure) {
        auto control = std::move(control_);
        control->finished.store(true);
        Executor strand;
        {
            std::lock_guard<std::mutex> lock(control->life->mutex);
            strand = std::exchange(control->strand, Executor());
        }
        asio::post(strand, ClearSlot(control));
        if (failure && !control->aborted.load()) report_task_failure(failure);
    }

private:
    std::shared_ptr<detail::TaskControl> control_;
};

}  // namespace

TaskGuard& TaskGuard::operator=(TaskGuard&& other) noexcept {
    if (this != &other) {
        abort();
        control_ = std::move(other.control_);
    }
    return *this;
}

TaskGuard::~TaskGuard() { abort(); }

void TaskGuard::abort() {
    auto control = std::move(control_);
    if (!control || control->finished.load()) return;
    control->aborted.store(true);
    std::lock_guard<std::mutex> lock(control->life->mutex);
    // A dead context takes the task with it; an empty strand means the task has ended.
    if (!control->life->alive || !control->strand) return;
    asio::post(control->strand, [control] {
        if (!control->finished.load()) control->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskGuard::finished() const { return control_ && control_->finished.load(); }

TaskGuard spawn_on(const Executor& ex, awaitable<void> task) {
    auto control = std::make_shared<detail::TaskControl>();
    control->life = detail::life_of(ex);
    Executor strand = asio::make_strand(ex);
    control->strand = strand;
    auto slot = control->signal.slot();
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(slot, TaskDone(control)));
    return TaskGuard(std::move(control));
}

void spawn_detached(const Executor& ex, awaitable<void> task) {
    asio::co_spawn(asio::make_strand(ex), std::move(task), [](std::exception_ptr failure) {
        if (failure) report_task_failure(failure);
    });
}

}  // namespace vesk
