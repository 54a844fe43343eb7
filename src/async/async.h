// The async vocabulary: Asio coroutines and one primitive that hands a value from any thread
// to a waiting task. Only async code includes this header (it pulls in Asio).
//
// Cancellation: a task that is aborted (its TaskGuard dropped) stops at its next co_await of
// an asynchronous operation, which throws asio::system_error (operation aborted). That
// exception is the unwinding of an aborted task, not an error: let it pass; never catch it
// with `catch (...)` and carry on. Every other failure travels as a Result value.
//
// g++ 12 mishandles temporaries of non-trivial types inside a co_await expression: bind the
// awaited call to a local first (`auto op = f(std::string(x)); auto r = co_await std::move(op);`).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/error_code.hpp>
#include <asio/system_error.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.h"

namespace vesk {

template <class T>
using awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using asio::use_awaitable;

// An Asio failure as an Error: a system error carries the system's text ("... (os error N)"),
// of an errno value on POSIX and of a Windows error code on Windows.
inline Error asio_error(const asio::error_code& ec) {
#ifdef _WIN32
    if (ec.category() == asio::system_category())
        return Error::from_windows_error(static_cast<unsigned long>(ec.value()));
#else
    if (ec.category() == asio::system_category()) return Error::from_errno(ec.value());
#endif
    return Error(ec.message());
}

// An aborted task unwinds (see above) instead of seeing its cancelled operation as a failure;
// an operation cancelled for another reason (a closed socket) stays an ordinary failure.
inline awaitable<void> rethrow_if_cancelled(const asio::error_code& ec) {
    if (ec != asio::error::operation_aborted) co_return;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(ec);
}

namespace detail {

// Whether an execution context still accepts completions from outside threads. It turns dead
// as the context shuts down (or when the runtime says so, just before), after which late
// deliveries are dropped instead of touching a context that is going away.
struct LifeFlag {
    std::mutex mutex;
    bool alive = true;
    void mark_dead() {
        std::lock_guard<std::mutex> lock(mutex);
        alive = false;
    }
};

class ContextLife : public asio::execution_context::service {
public:
    using key_type = ContextLife;
    static inline asio::execution_context::id id;
    explicit ContextLife(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), flag(std::make_shared<LifeFlag>()) {}
    void shutdown() override { flag->mark_dead(); }
    std::shared_ptr<LifeFlag> flag;
};

inline std::shared_ptr<LifeFlag> life_of(const Executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
    return asio::use_service<ContextLife>(ctx).flag;
}

// The second argument only sidesteps an ambiguity of Asio 1.22's void(error_code) channel.
using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

template <class T>
struct HandoffState {
    std::mutex mutex;
    std::optional<T> value;
    bool abandoned = false;            // every sender went away without sending
    WakeChannel* wake = nullptr;       // null once the waiter is gone
    std::shared_ptr<LifeFlag> life;

    // Called with `life->mutex` held and the context alive.
    void wake_waiter_locked() {
        if (wake) wake->try_send(asio::error_code{}, true);
    }
};

}  // namespace detail

template <class T>
class Handoff;

// The sending side of a Handoff: copyable, usable from any thread, and allowed to outlive the
// waiter and its runtime. Only the first send counts; later ones are dropped.
template <class T>
class HandoffSender {
public:
    void send(T value) const {
        auto& s = *token_->state;
        std::lock_guard<std::mutex> life_lock(s.life->mutex);
        if (!s.life->alive) return;
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.value || s.abandoned) return;
        s.value.emplace(std::move(value));
        s.wake_waiter_locked();
    }

private:
    friend class Handoff<T>;
    // Shared by all copies of one sender; its end without a send marks the wait abandoned.
    struct Token {
        explicit Token(std::shared_ptr<detail::HandoffState<T>> s) : state(std::move(s)) {}
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        std::shared_ptr<detail::HandoffState<T>> state;
        ~Token() {
            auto& s = *state;
            std::lock_guard<std::mutex> life_lock(s.life->mutex);
            if (!s.life->alive) return;
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.value) return;
            s.abandoned = true;
            s.wake_waiter_locked();
        }
    };
    explicit HandoffSender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
    std::shared_ptr<Token> token_;
};

// One value passed from any thread (a reaper, a pool thread, a test clock) to one task.
// Lives in the waiting task; the waiter resumes on its own executor, never on the sender's
// thread. The wait can be cancelled like any Asio operation.
template <class T>
class Handoff {
public:
    explicit Handoff(const Executor& ex)
        : wake_(ex, 1), state_(std::make_shared<detail::HandoffState<T>>()) {
        state_->life = detail::life_of(ex);
        state_->wake = &wake_;
        sender_ = HandoffSender<T>(std::make_shared<typename HandoffSender<T>::Token>(state_));
    }
    ~Handoff() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->wake = nullptr;
    }
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // Copies of the sender; the Handoff keeps none once `wait` has begun, so a Handoff whose
    // senders are all gone without sending ends its wait with none.
    HandoffSender<T> sender() const { return *sender_; }

    // Waits once for the value; none when every sender went away without sending.
    awaitable<std::optional<T>> wait() {
        sender_.reset();
        auto woken = co_await wake_.async_receive(use_awaitable);
        (void)woken;
        std::lock_guard<std::mutex> lock(state_->mutex);
        co_return std::move(state_->value);
    }

private:
    detail::WakeChannel wake_;
    std::shared_ptr<detail::HandoffState<T>> state_;
    std::optional<HandoffSender<T>> sender_;
};

}  // namespace vesk
