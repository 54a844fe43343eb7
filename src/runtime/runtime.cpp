#include "runtime/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/signals.h"

namespace vesk {

namespace {

// An io_context whose services can be shut down (pending handlers destroyed) before it is
// destroyed, so two contexts whose tasks refer to each other's objects are both quiet before
// either goes away.
class RuntimeContext : public asio::io_context {
public:
    explicit RuntimeContext(int concurrency_hint) : asio::io_context(concurrency_hint) {}
    void shut_down_services() { shutdown(); }
};

std::atomic<Runtime*> current_runtime{nullptr};

// Runs the context until it is stopped. A handler that throws is a fault; it is reported and
// the thread goes on serving the others.
void serve(asio::io_context& ctx) {
    for (;;) {
        try {
            ctx.run();
            return;
        } catch (...) {
            std::fprintf(stderr, "vesk: a runtime handler failed: %s\n",
                         detail::describe_exception(std::current_exception()).c_str());
            std::fflush(stderr);
        }
    }
}

// The blocking pool: threads start when jobs outnumber idle threads and end after idling for
// kBlockingThreadKeepAlive. Process-wide and never destroyed, so a job may outlive the
// runtime that queued it.
class BlockingPool {
public:
    static BlockingPool& instance() {
        static BlockingPool* pool = new BlockingPool();  // intentionally never destroyed
        return *pool;
    }

    bool submit(std::packaged_task<void()> job) {
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() <= idle_) {
            cv_.notify_one();
            return true;
        }
        if (threads_ < kMaxBlockingThreads) {
            try {
                std::thread([this] { work(); }).detach();
                ++threads_;
                return true;
            } catch (const std::system_error&) {
                // fall through: an existing thread may still take it
            }
        }
        if (threads_ > 0) return true;
        jobs_.pop_back();
        return false;
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                job = {};
                lock.lock();
                continue;
            }
            ++idle_;
            bool woke = cv_.wait_for(lock, kBlockingThreadKeepAlive, [this] { return !jobs_.empty(); });
            --idle_;
            if (!woke) {
                --threads_;
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

}  // namespace

// One context per worker, each run by its own thread only. A task's handlers, its sockets'
// readiness and its timers then stay on one thread: a completion wakes the thread that waits
// for it and never a second, idle one (a shared context hands each queued handler to a peer
// it wakes first, which costs more than the handler itself on a short request). Work is
// spread by placing new strands, tasks and I/O objects on the workers in turn.
struct Runtime::Contexts {
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    explicit Contexts(unsigned workers_count) : main(1) {
        for (unsigned i = 0; i < workers_count; ++i) {
            workers.push_back(std::make_unique<RuntimeContext>(1));
            work.push_back(asio::make_work_guard(*workers.back()));
            // Each context's reactor (its epoll set and wake-up descriptors) is made now, so
            // the process holds the same descriptors however many workers its tasks reach.
            asio::steady_timer reactor_user(*workers.back());
        }
    }
    std::vector<std::unique_ptr<RuntimeContext>> workers;
    RuntimeContext main;
    std::vector<Guard> work;
    std::atomic<std::size_t> next{0};
};

Runtime::Runtime() = default;

Runtime::~Runtime() { shutdown(); }

Result<std::unique_ptr<Runtime>> Runtime::build(RuntimeOptions options) {
    unsigned count = options.workers;
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<Runtime> runtime(new Runtime());
    platform::ignore_broken_pipe_signal();
    try {
        runtime->contexts_ = std::make_unique<Contexts>(count);
        runtime->workers_.reserve(count);
        for (auto& worker : runtime->contexts_->workers) {
            RuntimeContext* ctx = worker.get();
            runtime->workers_.emplace_back([ctx] { serve(*ctx); });
        }
    } catch (const std::system_error& e) {
        runtime->shutdown();
        return fail(std::string("cannot start a worker thread: ") + e.what());
    } catch (const std::exception& e) {
        runtime->shutdown();
        return fail(e.what());
    }
    current_runtime.store(runtime.get());
    return runtime;
}

Runtime* Runtime::current() { return current_runtime.load(); }

Executor Runtime::executor() const {
    auto& workers = contexts_->workers;
    const std::size_t turn = contexts_->next.fetch_add(1, std::memory_order_relaxed);
    return workers[turn % workers.size()]->get_executor();
}

Executor Runtime::main_executor() const { return contexts_->main.get_executor(); }

void Runtime::run_main_until_stopped() {
    auto& main = contexts_->main;
    main.restart();
    auto keep_running = asio::make_work_guard(main);
    serve(main);
}

void Runtime::stop_main() { contexts_->main.stop(); }

void Runtime::shutdown() {
    Runtime* self = this;
    current_runtime.compare_exchange_strong(self, nullptr);
    if (!contexts_) return;
    auto& c = *contexts_;
    for (auto& guard : c.work) guard.reset();
    for (auto& worker : c.workers) worker->stop();
    c.main.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
    // From here on nothing from outside threads is delivered into the contexts; then every
    // pending task of every context is destroyed before any context goes away.
    for (auto& worker : c.workers) detail::life_of(worker->get_executor())->mark_dead();
    detail::life_of(c.main.get_executor())->mark_dead();
    for (auto& worker : c.workers) worker->shut_down_services();
    c.main.shut_down_services();
#if defined(_WIN32)
    // Asio's IOCP context (1.22) joins its timer thread again in the second shutdown its
    // destructor makes and closes the thread's handles twice, closing whatever the process
    // opened since under those values (the standard error was seen to go). The contexts,
    // quiet now, are kept until the process ends.
    (void)contexts_.release();
#else
    contexts_.reset();
#endif
}

TaskGuard spawn(awaitable<void> task) {
    Runtime* runtime = Runtime::current();
    if (!runtime) {
        std::fputs("vesk: a task was spawned without a runtime\n", stderr);
        std::abort();
    }
    return spawn_on(runtime->executor(), std::move(task));
}

namespace detail {

bool submit_blocking(std::packaged_task<void()> job) {
    return BlockingPool::instance().submit(std::move(job));
}

std::string describe_exception(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace detail

}  // namespace vesk
