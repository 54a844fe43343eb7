#include "workspace/agentkinds.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/env.h"
#include "state/paths.h"
#include "tavro/locator.h"

namespace vesk {

namespace {

void add_once(std::vector<std::string>& dirs, std::string dir) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
}

std::string candidate_path(const std::string& dir, std::string_view kind) {
    if (dir.empty()) return std::string(kind);
    if (dir.back() == '/') return dir + std::string(kind);
    return dir + "/" + std::string(kind);
}

}  // namespace

bool is_agent_kind(std::string_view text) {
    return std::find(kAgentKinds.begin(), kAgentKinds.end(), text) != kAgentKinds.end();
}

std::vector<std::string> agent_search_dirs() {
    std::vector<std::string> dirs;
    const auto path = platform::get_env("PATH");
    if (path && !path->empty() && !utf8_validate(*path)) {
        std::size_t start = 0;
        while (start <= path->size()) {
            std::size_t end = path->find(':', start);
            if (end == std::string::npos) end = path->size();
            std::string entry = path->substr(start, end - start);
            if (!entry.empty() && entry.front() == '/') add_once(dirs, std::move(entry));
            start = end + 1;
        }
    }
    for (std::string& dir : tavro_install_dirs()) add_once(dirs, std::move(dir));
    const std::string home = expand_home();
    for (std::string_view rel : kAgentHomeBinDirs) add_once(dirs, home + "/" + std::string(rel));
    return dirs;
}

Json agent_kinds() {
    const std::vector<std::string> dirs = agent_search_dirs();
    Json installed = Json::array();
    Json all = Json::array();
    for (std::string_view kind : kAgentKinds) {
        all.push_back(std::string(kind));
        const bool found = std::any_of(dirs.begin(), dirs.end(),
                                       [&](const std::string& dir) { return is_plain_file(candidate_path(dir, kind)); });
        if (found) installed.push_back(std::string(kind));
    }
    Json answer = Json::object();
    answer["kinds"] = std::move(installed);
    answer["all"] = std::move(all);
    return answer;
}

}  // namespace vesk
