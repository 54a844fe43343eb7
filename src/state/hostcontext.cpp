// The host context and its lock.
#include "state/hostcontext.h"

#include <utility>

#include "base/console.h"
#include "base/text.h"
#include "platform/env.h"

namespace vesk {

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void AsyncLock::Guard::unlock() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->release();
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (held_) return std::nullopt;
    held_ = true;
    return Guard(this);
}

awaitable<AsyncLock::Guard> AsyncLock::lock() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        Handoff<bool> woken(ex);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!held_) {
                held_ = true;
                co_return Guard(this);
            }
            waiters_.push_back(woken.sender());
        }
        co_await woken.wait();
    }
}

void AsyncLock::release() {
    std::deque<HandoffSender<bool>> woken;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        held_ = false;
        woken.swap(waiters_);
    }
    for (const auto& waiter : woken) waiter.send(true);
}

std::string host_label_of(const std::optional<std::string>& computer_name) {
    if (!computer_name || utf8_validate(*computer_name)) return "";
    return computer_name->substr(0, computer_name->find('.'));
}

std::shared_ptr<const HostContext> new_host_context(std::shared_ptr<SharedStateStore> state_store,
                                                    bool relay_mode, HostLog log) {
    auto context = std::make_shared<HostContext>();
    context->host_label = host_label_of(platform::computer_name());
    context->state_store = std::move(state_store);
    context->log = std::move(log);
    context->relay_mode = relay_mode;
    return context;
}

HostLog stdout_host_log() {
    return [](std::string_view line) {
        std::string text;
        text.reserve(line.size() + 1);
        text.append(line);
        text.push_back('\n');
        std_console().out(text);
    };
}

HostLog silent_host_log() {
    return [](std::string_view) {};
}

}  // namespace vesk
