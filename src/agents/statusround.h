// One status round of the agent watcher: tavro's agent list read once and compared with the
// previous round, pane by pane, giving the panes that became blocked and those whose agent
// finished. Claude panes (with the Stop hook installed) are judged by the stop gate.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/snapshotstore.h"
#include "agents/stopgate.h"
#include "agents/watchsource.h"
#include "async/async.h"
#include "base/json.h"
#include "tavro/events.h"  // SocketTime

namespace vesk {

struct PaneInfo {
    std::string agent;
    std::string cwd;
    std::string title;
    std::string workspace_id;
};
using PaneSnapshot = std::map<std::string, PaneInfo>;

// "blocked" or "done", and its panes in tavro's order.
struct WatchGroup {
    std::string kind;
    std::vector<std::string> panes;
};

struct AgentWatcher {
    struct RoundState {
        std::map<std::string, std::pair<std::string, std::string>> prev_status;  // pane: (terminal, status)
        std::map<std::string, StopGateState> gates;                              // by pane label
        Micros start_us = 0;
        SocketTime socket_mtime = 0;
        bool baseline = false;
    };

    Path stop_dir;
    std::shared_ptr<AgentWatcherSource> source;
    std::function<void(std::string_view)> log;
    std::mutex round_lock;
    RoundState round;
    Micros late_final_us = 0;
    std::mutex panes_lock;
    PaneSnapshot panes;

    // Forgets the comparison state: the next round starts a new baseline.
    void reset_round();
};

std::shared_ptr<AgentWatcher> new_agent_watcher(std::shared_ptr<AgentWatcherSource> source,
                                                std::function<void(std::string_view)> log);

// Pure: the text of the first key whose value is truthy (Python): a text as it is, another
// value in Python's str() form; "" when none is.
std::string first_truthy_text(const Json& object, std::initializer_list<std::string_view> keys);

// One round; the groups to notify, "blocked" before "done", each only when not empty. The
// comparison (where the stop gate may wait for a running hook) runs on the blocking pool.
awaitable<std::vector<WatchGroup>> agent_status_round(std::shared_ptr<AgentWatcher> watcher);

}  // namespace vesk
