#include "agents/watcher.h"

#include <asio/steady_timer.hpp>

namespace vesk {

awaitable<void> agent_watch_loop(std::shared_ptr<const HostContext> host) {
    (void)host;
    asio::steady_timer parked(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await parked.async_wait(use_awaitable);
}

void start_agent_kinds_warmup() {}

}  // namespace vesk
