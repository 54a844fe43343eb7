// A pane's recent scroll-back with its colour escapes, compressed for the phone
// (/api/tui/history on both roads). Only async code includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "async/async.h"
#include "base/json.h"
#include "base/valueor.h"
#include "tavro/locator.h"

namespace vesk {

inline constexpr std::size_t kHistoryBudgetChars = 72 * 1024;  // of "z"
inline constexpr std::int64_t kHistoryDefaultLines = 500;
inline constexpr std::int64_t kHistoryMaxLines = 2000;

// The text of a `pane read` reply: the first text among "raw", "text" and "content" of an
// object reply, else the "text" of its result object; "" otherwise.
std::string history_reply_text(const Json& reply);

// {"z", "size"} of the pane's text, or a failure text: "bad pane: {repr}" for a pane that is
// no layout id (nothing runs), else the tavro call's message. `lines` is read by Python's
// int() and held within 1..kHistoryMaxLines; what does not read asks for the default.
awaitable<ValueOr<Json, std::string>> tui_pane_history(TavroLocator locator, Json pane, Json lines);

}  // namespace vesk
