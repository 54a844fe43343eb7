// The terminals a relay-paired phone opens: the one main terminal of "open" (a tavro pane
// stream, a tavro session or the shell, in a pseudo terminal but for the pane) and the
// attached streams of "sattach" (a tavro pane, or a terminal of the tavro core daemon), at
// most kMaxRelayStreams at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "base/json.h"
#include "base/result.h"
#include "relay/apireaders.h"  // sanitise_session_name
#include "relay/controlargs.h"
#include "relay/state.h"

namespace vesk {

inline constexpr std::size_t kMaxRelayStreams = 12;
inline constexpr std::size_t kPaneTerminalIdMaxChars = 64;
inline constexpr std::int64_t kDefaultCols = 80;
inline constexpr std::int64_t kDefaultRows = 24;
inline constexpr std::string_view kPaneStreamLabel = "tavro terminal session control";

// A tavro terminal id as a stream names it: an ASCII letter or digit, then up to 63 ASCII
// letters, digits, "_", "." or ":".
bool pane_terminal_id_valid(std::string_view id);

// What an "open" runs: a pane stream on `pane_id`, or `argv` in a pseudo terminal.
struct MainProgram {
    std::optional<std::string> pane_id;
    std::vector<std::string> argv;
};
// `tavro`: the located tavro, none without one; `shell`: the shell's program.
MainProgram choose_main_program(const std::optional<std::string>& tavro, std::string_view session,
                                const std::string& shell);

// Why an "open" did not open: a rejected message (logged, the session goes on) or the end of
// the relay session.
struct OpenRefusal {
    bool fatal = false;
    std::string text;
};

// Closes every terminal of the session, then opens the main terminal the session text names.
awaitable<std::optional<OpenRefusal>> open_terminal_channel(RelayBridgeContext& ctx, std::string session,
                                                            std::int64_t cols, std::int64_t rows,
                                                            bool single_column);

// "sattach": opens the stream the message names, answered with "sopened" or "sexit"; a message
// that names no valid stream is ignored. A failure ends the relay session.
awaitable<Result<void>> open_relay_stream(RelayBridgeContext& ctx, const Json& message);

}  // namespace vesk
