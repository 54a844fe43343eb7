#include "agents/recentstops.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vesk {

std::string socket_time_text(SocketTime time) {
    if (time == 0) return "0";
    std::string digits;
    while (time != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(time % 10)));
        time /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

void recent_stop_snapshots(Json& agents, SocketTime generation) {
    if (generation == 0 || !agents.is_array()) return;
    const std::string text = socket_time_text(generation);
    for (Json& agent : agents) {
        if (agent.is_object()) agent["tavro_generation"] = text;
    }
}

}  // namespace vesk
