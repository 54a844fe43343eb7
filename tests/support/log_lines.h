// Numbered log lines and a walk over what a log queue wrote of them: each "line <i>" must be
// the next one, a report "<n> log lines dropped" standing for the n texts it replaces.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vesk::support {

inline std::string numbered(int i) { return "line " + std::to_string(i) + "\n"; }

struct LogReading {
    int next = 0;           // the number the next text would have
    std::size_t dropped = 0;
    std::size_t reports = 0;
    std::vector<std::string> out_of_place;
};

// Lines "#" (a pipe's filling) are skipped.
inline LogReading walk_log(const std::string& output) {
    LogReading r;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        if (line == "#") continue;
        const std::string report = " log lines dropped";
        if (line.size() > report.size() && line.ends_with(report)) {
            const auto n = std::stoul(line.substr(0, line.size() - report.size()));
            r.dropped += n;
            r.next += static_cast<int>(n);
            ++r.reports;
        } else if (line == "line " + std::to_string(r.next)) {
            ++r.next;
        } else {
            r.out_of_place.push_back(line + " (expected line " + std::to_string(r.next) + ")");
        }
    }
    return r;
}

}  // namespace vesk::support
