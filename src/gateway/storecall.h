// One synchronous call on the state store from an API route, on the blocking pool, under the
// store's in-process mutex (held for that call only), so the file lock it may wait for never
// holds up an async worker. Both dispatchers use it; each words the failures its own way.
#pragma once

#include <functional>
#include <memory>

#include "async/async.h"
#include "base/json.h"
#include "base/result.h"
#include "state/hostcontext.h"

namespace vesk {

using StoreCall = std::function<Result<Json>(StateStore&)>;

// The call's outcome; a blocking pool that cannot take the job fails with its error.
awaitable<Result<Json>> with_state_store(std::shared_ptr<SharedStateStore> store, StoreCall call);

}  // namespace vesk
