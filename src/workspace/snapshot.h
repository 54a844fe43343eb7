// tavro's layout snapshot, and the phone view made of it for /api/tui/state: one `api
// snapshot` run per call, nothing kept between calls. Only async code includes this header.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "async/async.h"
#include "base/json.h"
#include "gateway/longpoll.h"
#include "tavro/locator.h"
#include "tavro/run.h"

namespace vesk {

inline constexpr const char* kNoSnapshotText = "tavro api snapshot gave no snapshot";

// The "snapshot" object of reply_result_object of `api snapshot` (8 s); "tavro api snapshot
// gave no snapshot" when there is none, a failed run unchanged.
awaitable<TavroResult<Json>> tavro_api_snapshot(TavroLocator locator);

// The phone view (phoneview.h); never fails. Without tavro the unavailable form, a failed
// snapshot the failed form. The claude and codex panes whose tavro-linked log is missing get
// their agent's processes searched for a log, one pane after another.
awaitable<Json> tui_state_snapshot(TavroLocator locator);

// The long-poll of the phone view (kind "tui").
awaitable<LongpollOutcome> longpoll_wait_tui(TavroLocator locator, std::string slot_key,
                                             std::optional<std::chrono::nanoseconds> wait, std::string v);

}  // namespace vesk
