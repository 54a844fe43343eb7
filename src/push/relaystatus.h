// The shared record through which the relay bridges of one relay-settings period report a
// rejected relay credential in relay-status.json (its path and whether the relay is the hosted
// one), and the two flags its writers keep.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/fs.h"

namespace vesk {

struct RelayStatusRecorder {
    std::optional<Path> path;  // relay-status.json; none when it cannot be formed
    bool hosted = false;       // the bridges' relay URL belongs to the hosted relay
    // A rejection has been recorded and announced since the relay last accepted this host.
    std::atomic<bool> reported{false};
    // A relay-status.json may exist that must go at the next accepted connection.
    std::atomic<bool> stale{false};
};

// Path from relay_status_path, `hosted` from hosted_relay_base_for(relay_url), `reported`
// false, `stale` true exactly when the path is present.
std::shared_ptr<RelayStatusRecorder> new_relay_status_recorder(std::string_view relay_url);

}  // namespace vesk
