// A spawned task tied to an owner: when the guard goes away, the task is aborted.
//
// Each task runs on a strand of its own, so the abort request is delivered on the task's own
// sequence of steps and never races with a step that is running on another worker.
#pragma once

#include <memory>

#include "async/async.h"

namespace vesk {

namespace detail {
struct TaskControl;
}

class TaskGuard {
public:
    TaskGuard() = default;
    TaskGuard(TaskGuard&&) noexcept = default;
    TaskGuard& operator=(TaskGuard&& other) noexcept;
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;
    // Aborts the task (see abort).
    ~TaskGuard();

    // Asks the task to stop and lets go of it; returns at once, never waits. A task that has
    // finished is unaffected; one that waits stops at that wait. One that is running when the
    // request comes finishes its step; the request reaches it as that step ends, and it stops
    // at the next wait that begins after that (the step it already resumed into still runs).
    // What its frame holds is released on the task's strand. Any thread.
    void abort();
    // Whether the task has run to its end (or was aborted and has unwound). False for an
    // empty guard.
    bool finished() const;
    bool empty() const { return !control_; }

private:
    friend TaskGuard spawn_on(const Executor& ex, awaitable<void> task);
// Starts a task that nothing aborts: it runs to its end, or until the runtime shuts down. A
// failure escaping it is reported on standard error, like a guarded task's.
void spawn_detached(const Executor& ex, awaitable<void> task);
    explicit TaskGuard(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}
    std::shared_ptr<detail::TaskControl> control_;
};

// Starts `task` on a new strand of the execution context behind `ex`. An exception that
// escapes a task that was not aborted is a fault: it is reported on standard error.
TaskGuard spawn_on(const Executor& ex, awaitable<void> task);
// Starts a task that nothing aborts: it runs to its end, or until the runtime shuts down. A
// failure escaping it is reported on standard error, like a guarded task's.
void spawn_detached(const Executor& ex, awaitable<void> task);

}  // namespace vesk
