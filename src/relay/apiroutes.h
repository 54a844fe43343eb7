// The routes of the relay road's /api dispatcher (relay/apidispatch.h) and what they share:
// the request as a route sees it, the answer forms, and the per-bridge contexts made on first
// use. Arguments are read only through relay/apireaders.h; a reader's failure ends the route
// as an internal failure (500) with Python's text, and nothing after it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "async/async.h"
#include "base/json.h"
#include "relay/apidispatch.h"
#include "relay/state.h"
#include "tavro/locator.h"
#include "tavro/run.h"

namespace vesk {

// "/api/text" in chunks: the upload id is cut to this many characters; a bridge keeps at most
// kPendingTextsMax texts being collected, and an assembled text holds at most
// kAssembledTextMaxBytes.
inline constexpr std::size_t kTextUploadIdMaxChars = 40;
inline constexpr std::size_t kPendingTextsMax = 4;
inline constexpr std::size_t kAssembledTextMaxBytes = 32'768;
inline constexpr std::size_t kRelayKeysPerRequest = 16;  // later keys are dropped
inline constexpr std::int64_t kRelayPaneTextLines = 400;

struct RelayRequest {
    RelayBridgeContext& ctx;
    TavroLocator tavro;  // taken from the bridge once, at the start of the request
    const std::string& path;
    const Json& args;
};
using RelayRoute = awaitable<RelayApiAnswer> (*)(RelayRequest& request);

// `name` := the value of a reader's Result, or the route ends with its failure.
#define RELAY_READ(name, ...)                                                        \
    auto name##_read_ = (__VA_ARGS__);                                               \
    if (!name##_read_) co_return ApiError::internal(name##_read_.error().text());    \
    auto name = name##_read_.release_value()

// The answer forms: a value as it is; {"ok": true, "result": R}; {"ok": false, "error": text};
// a tavro call's reply in the ok form, or its failure (502 with its data as "detail").
RelayApiAnswer relay_answer(Json value);
RelayApiAnswer relay_ok(Json result);
RelayApiAnswer relay_not_ok(std::string text);
RelayApiAnswer relay_tavro_answer(TavroResult<Json> reply);

// The bridge's file-request context, made under the state lock on the first call with
// `tavro` and an empty pane cache, the same one on every later call.
std::shared_ptr<FilesContext> relay_fs_context(RelayBridgeContext& ctx, const TavroLocator& tavro);

// Simple hand-offs (relay/apiroutes.cpp).
awaitable<RelayApiAnswer> relay_tree(RelayRequest& r);
awaitable<RelayApiAnswer> relay_keys(RelayRequest& r);
awaitable<RelayApiAnswer> relay_focus(RelayRequest& r);
awaitable<RelayApiAnswer> relay_pane_text(RelayRequest& r);
awaitable<RelayApiAnswer> relay_pane_read(RelayRequest& r);
awaitable<RelayApiAnswer> relay_pane_zoom(RelayRequest& r);
awaitable<RelayApiAnswer> relay_pane_focus(RelayRequest& r);
awaitable<RelayApiAnswer> relay_tui_history(RelayRequest& r);
awaitable<RelayApiAnswer> relay_agent_kinds(RelayRequest& r);
awaitable<RelayApiAnswer> relay_tui_transcript(RelayRequest& r);
awaitable<RelayApiAnswer> relay_agent_commands(RelayRequest& r);
awaitable<RelayApiAnswer> relay_fs(RelayRequest& r);

// Routes with work of their own (relay/apiactions.cpp).
awaitable<RelayApiAnswer> relay_text(RelayRequest& r);
awaitable<RelayApiAnswer> relay_tui_do(RelayRequest& r);
awaitable<RelayApiAnswer> relay_core_do(RelayRequest& r);
awaitable<RelayApiAnswer> relay_notify_set(RelayRequest& r);
awaitable<RelayApiAnswer> relay_upload_limit(RelayRequest& r);
awaitable<RelayApiAnswer> relay_upload(RelayRequest& r);
awaitable<RelayApiAnswer> relay_push(RelayRequest& r);

// The state answers and the long-polls (relay/apistate.cpp).
awaitable<RelayApiAnswer> relay_state(RelayRequest& r);
awaitable<RelayApiAnswer> relay_agents(RelayRequest& r);
awaitable<RelayApiAnswer> relay_notify_get(RelayRequest& r);
awaitable<RelayApiAnswer> relay_tui_state(RelayRequest& r);
awaitable<RelayApiAnswer> relay_core_state(RelayRequest& r);

}  // namespace vesk
