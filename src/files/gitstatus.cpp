// git's answers for the listing; see gitstatus.h.
#include "files/gitstatus.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "state/paths.h"

namespace vesk {

namespace {

constexpr std::array<std::string_view, 7> kRepositoryVariables = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
};
constexpr std::array<std::string_view, 2> kRepositoryVariablePrefixes = {"GIT_CONFIG_KEY_",
                                                                         "GIT_CONFIG_VALUE_"};
constexpr std::string_view kOptionalLocks = "GIT_OPTIONAL_LOCKS";

// The byte offset at which the first `count` characters of `text` end.
std::size_t character_end(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count && pos < text.size(); ++i) utf8_next(text, pos);
    return pos;
}

bool is_repository_variable(std::string_view name) {
    if (std::find(kRepositoryVariables.begin(), kRepositoryVariables.end(), name) !=
        kRepositoryVariables.end())
        return true;
    return std::any_of(kRepositoryVariablePrefixes.begin(), kRepositoryVariablePrefixes.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

}  // namespace

std::string git_status_letter(std::string_view code) {
    if (code == "??") return "?";
    if (code.size() == 2 ? (code[0] == 'U' || code[1] == 'U' || code == "AA" || code == "DD")
                         : code.find('U') != std::string_view::npos)
        return "U";
    // The second character, or the first when the second is a blank.
    std::size_t pos = 0;
    char32_t first = 0, second = 0;
    if (pos < code.size()) first = utf8_next(code, pos);
    if (pos < code.size()) second = utf8_next(code, pos);
    const char32_t status = second == U' ' ? first : second;
    switch (status) {
        case U'A':
        case U'C': return "A";
        case U'D': return "D";
        case U'R': return "R";
        default: return "M";
    }
}

GitStatusMap git_status_map(std::string_view output, std::string_view git_root) {
    const std::string text = utf8_lossy(output);
    GitStatusMap map;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view record = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (utf8_length(record) < 4) continue;
        const std::size_t code_end = character_end(record, 2);
        const std::size_t name_start = character_end(record, 3);
        std::string_view name = record.substr(name_start);
        while (!name.empty() && name.back() == '/') name.remove_suffix(1);
        map[posix_join(git_root, name)] = git_status_letter(record.substr(0, code_end));
    }
    return map;
}

std::optional<std::string> git_status_of(std::string_view path, const GitStatusMap& map) {
    const std::string key(path);
    if (auto it = map.find(key); it != map.end()) return it->second;
    // The keys below `path` sort together, right after `path` + "/".
    const std::string below = key + "/";
    auto it = map.lower_bound(below);
    if (it != map.end() && it->first.starts_with(below)) return std::string(kGitDirtyFolder);
    return std::nullopt;
}

std::vector<std::string> git_child_environment(const std::vector<std::string>& gateway,
                                               bool optional_locks_off) {
    std::vector<std::string> env;
    env.reserve(gateway.size() + 1);
    for (const std::string& entry : gateway) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        if (is_repository_variable(name)) continue;
        if (optional_locks_off && name == kOptionalLocks) continue;
        env.push_back(entry);
    }
    if (optional_locks_off) env.push_back(std::string(kOptionalLocks) + "=0");
    return env;
}

}  // namespace vesk
