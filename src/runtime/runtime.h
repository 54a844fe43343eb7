// The async runtime: worker threads (one per processor, each with its own context) that run
// every spawned task, the main thread's own context for the command's top-level body (`block_on`), and a
// process-wide pool of threads for blocking work.
//
// Life: build once, `block_on` the command body from the main thread, then `shutdown` (also
// done by the destructor) before reporting the outcome. Shutdown stops the workers, then
// destroys every task that is still pending, on the calling thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "async/async.h"
#include "async/taskguard.h"
#include "base/result.h"

namespace vesk {

// Blocking threads start when work arrives, up to this many at once, and end after being
// idle for kBlockingThreadKeepAlive.
inline constexpr std::size_t kMaxBlockingThreads = 512;
inline constexpr auto kBlockingThreadKeepAlive = std::chrono::seconds(10);

struct RuntimeOptions {
    unsigned workers = 0;  // 0: one per processor
};

class Runtime {
public:
    // Starts the worker threads. Fails when a thread cannot be started; the entry reports
    // that as "vesk: cannot start: {}".
    static Result<std::unique_ptr<Runtime>> build(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The last runtime built and not yet shut down; null when there is none.
    static Runtime* current();

    // A worker's executor, the workers taken in turn; spawned tasks and I/O objects meant for
    // the workers use it. What is made on one executor stays on that worker's thread.
    Executor executor() const;
    unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

    // Runs `body` on the calling thread (the main thread) until it finishes and returns its
    // value; what it spawns runs on the workers. An exception escaping the body is rethrown.
    template <class T>
    T block_on(awaitable<T> body);

    // Stops the workers and destroys all pending tasks. Blocking jobs that are still running
    // go on to their end; their results are dropped. Idempotent; not from a worker.
    void shutdown();

private:
    struct Contexts;
    Runtime();
    Executor main_executor() const;
    void run_main_until_stopped();
    void stop_main();

    std::unique_ptr<Contexts> contexts_;
    std::vector<std::thread> workers_;
};

// Starts `task` on the current runtime's workers, owned by the returned guard.
TaskGuard spawn(awaitable<void> task);

namespace detail {
// Queues a job for the blocking pool; false when no thread could take it.
bool submit_blocking(std::packaged_task<void()> job);
std::string describe_exception(std::exception_ptr failure);

template <class T>
awaitable<void> store_result(awaitable<T> body, std::optional<T>* out) {
    T value = co_await std::move(body);
    out->emplace(std::move(value));
}
inline awaitable<void> store_result(awaitable<void> body, std::optional<bool>* out) {
    co_await std::move(body);
    out->emplace(true);
}
}  // namespace detail

// Runs `job` on the blocking pool and waits for its value without holding the task's thread.
// If the waiting task is cancelled, the job still runs to its end and its value is dropped.
// An exception from the job, or a job that never ran, is the error ("blocking task failed:
// {}").
template <class F>
awaitable<Result<std::invoke_result_t<F&>>> spawn_blocking(F job) {
    using R = std::invoke_result_t<F&>;
    auto ex = co_await asio::this_coro::executor;
    Handoff<Result<R>> done(ex);
    // The job holds the only sender: a job dropped unrun ends the wait with none.
    std::packaged_task<void()> work([job = std::move(job), tx = done.sender()]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                job();
                tx.send(Result<void>());
            } else {
                tx.send(Result<R>(job()));
            }
        } catch (...) {
            tx.send(fail("blocking task failed: " +
                         detail::describe_exception(std::current_exception())));
        }
    });
    if (!detail::submit_blocking(std::move(work))) {
        co_return fail("blocking task failed: no thread could be started");
    }
    auto result = co_await done.wait();
    if (!result) co_return fail("blocking task failed: it was dropped before it ran");
    co_return std::move(*result);
}

template <class T>
T Runtime::block_on(awaitable<T> body) {
    using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Slot> value;
    std::exception_ptr failure;
    asio::co_spawn(main_executor(), detail::store_result(std::move(body), &value),
                   [this, &failure](std::exception_ptr e) {
                       failure = e;
                       stop_main();
                   });
    run_main_until_stopped();
    if (failure) std::rethrow_exception(failure);
    if constexpr (std::is_void_v<T>) {
        return;
    } else {
        return std::move(*value);
    }
}

}  // namespace vesk
