// The phone's push routes, one handler for both roads: /api/push/register, /api/push/unregister
// and /api/push/test, each acting on the calling device only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "async/async.h"
#include "base/json.h"
#include "state/hostcontext.h"

namespace vesk {

// What the dispatcher answers. A template only so this header can keep to json_fwd.hpp; use
// PushRouteResult.
template <typename J = Json>
struct BasicPushRouteResult {
    bool handled = false;     // false: none of the three paths; the dispatcher goes on
    std::uint16_t status = 200;
    std::string error;        // set with a status other than 200: the {"error": ...} answer
    J answer;                 // status 200: {"ok": true, "result": {...}}
};
using PushRouteResult = BasicPushRouteResult<>;

// `device_id` is the calling device's id as text; `relay_mode` says which road the request came
// on (the test finds only that road's devices).
awaitable<PushRouteResult> push_test_and_registration(std::string path, std::string device_id, Json args,
                                                      std::shared_ptr<SharedStateStore> store, bool relay_mode);

}  // namespace vesk
