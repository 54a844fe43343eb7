#include "gateway/storecall.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"

namespace vesk {

awaitable<Result<Json>> with_state_store(std::shared_ptr<SharedStateStore> store, StoreCall call) {
    auto job = [shared = std::move(store), call = std::move(call)]() -> Result<Json> {
        std::lock_guard<std::mutex> hold(shared->mutex);
        return call(shared->store);
    };
    auto done_op = spawn_blocking(std::move(job));
    auto done = co_await std::move(done_op);
    if (!done) co_return done.release_error();
    co_return done.release_value();
}

}  // namespace vesk
