// The Stop hook's question to tavro: which pane is this, what terminal does it show, and what
// are its state counters right now. Each tavro call has a hard deadline; the tavro child is
// killed at it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "async/clock.h"
#include "base/json.h"

namespace vesk {

inline constexpr const char* kTavroPaneIdEnv = "TAVRO_PANE_ID";
inline constexpr const char* kTavroSessionEnv = "TAVRO_SESSION";
// All queries of one lookup share this much time from when tavro was found.
inline constexpr auto kHookQueryBudget = std::chrono::milliseconds(900);
// Each of tavro's two outputs is read up to this many bytes; more counts as a failed call.
inline constexpr std::size_t kHookQueryOutputLimit = 4 * 1024 * 1024;

struct HookPaneRef {
    std::optional<std::int64_t> state_change_seq;
    std::optional<std::int64_t> revision;
    std::string pane_id;      // as tavro names the pane; may be empty
    std::string terminal_id;  // may be empty, never both
};

struct HookQueryOutcome {
    enum class Kind { Answer, Failed, TimedOut };
    Kind kind = Kind::Failed;
    std::shared_ptr<const Json> answer;  // set for Answer
};

struct HookQuery {
    SteadyTime deadline;
    std::string tavro;
    std::vector<std::string> args;
};

// The command line of a query: "--session <s>" first when TAVRO_SOCKET_PATH is unset or
// empty and TAVRO_SESSION is set and not empty, then the arguments.
std::vector<std::string> hook_query_arguments(const std::vector<std::string>& args);

// Runs tavro once on the blocking pool (standard input null, both outputs read) and waits for
// it until the deadline; a child still running then is killed.
awaitable<HookQueryOutcome> tavro_hook_query(HookQuery request);

// Pure: reply.result.<kind> as a reference; none when a member is missing or both ids are
// empty. Counters count only as JSON integers within signed 64 bits.
std::optional<HookPaneRef> parse_hook_pane_ref(const Json& reply, std::string_view kind);

// Asks "agent get P", then "pane get P", then "agent get <tavro's pane id>" when tavro names
// the pane differently; none without P, without tavro, or when nothing answered in time.
awaitable<std::optional<HookPaneRef>> lookup_hook_pane(std::string pane);

// Kills (SIGKILL) and reaps every tavro child of a query still running: the last thing the
// hook does before its process ends without waiting for its blocking work.
void kill_hook_query_children();

}  // namespace vesk
