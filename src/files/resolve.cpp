// Path texts against the disk; see resolve.h.
#include "files/resolve.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "files/pathtext.h"
#include "platform/browse.h"
#include "state/paths.h"

namespace vesk {

namespace {

std::optional<std::string> canonical_text(const std::string& path) {
    auto canonical = platform::canonical_path(path);
    if (!canonical) return std::nullopt;
    return path_to_text(*canonical);
}

// Where `current` (an absolute slash text whose last "/" is at `slash`) ends once its last
// name is taken off: its parent keeps the root ("/x" gives "/", "C:/x" gives "C:/").
std::size_t parent_end(const std::string& current, std::size_t slash) {
    if (slash == 0) return 1;
    if (slash == 2 && current[1] == ':') return 3;
    return slash;
}

// A share's root (//server/share) has no last name to take off.
bool is_share_root(const std::string& current) {
    if (!current.starts_with("//") || current.size() < 3 || current[2] == '/') return false;
    const std::size_t server_end = current.find('/', 2);
    return server_end != std::string::npos && current.find('/', server_end + 1) == std::string::npos;
}

}  // namespace

std::string absolute_slash_path(std::string_view text) {
    if (text.empty()) return slash_path_text(text);
    // The long-path forms are taken off first; the system folds the rest as it does a path.
    const std::string slashed = slash_path_text(text);
    auto absolute = platform::absolute_path(slashed);
    if (!absolute) return slashed;
    return slash_path_text(path_to_text(*absolute));
}

std::string resolve_path(std::string_view text) {
    if (text.empty()) return ".";
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (auto whole = canonical_text(slashed)) return *whole;

    // Walk up to the deepest ancestor that exists, remembering the names below it.
    const std::string absolute = absolute_slash_path(text);
    std::string current = absolute;
    std::vector<std::string> missing;
    for (;;) {
        const std::size_t slash = current.rfind('/');
        if (slash == std::string::npos || slash + 1 == current.size() || is_share_root(current)) break;  // a root
        std::string name = current.substr(slash + 1);
        if (name == "..") break;
        missing.push_back(std::move(name));
        current.erase(parent_end(current, slash));
        if (auto ancestor = canonical_text(current)) {
            std::string joined = std::move(*ancestor);
            for (auto it = missing.rbegin(); it != missing.rend(); ++it)
                joined = posix_join(joined, *it);
            return slash_path_text(joined);
        }
    }
    return absolute;
}

std::string relative_path(std::string_view path, std::string_view start) {
    return relative_slash_path(absolute_slash_path(path), absolute_slash_path(start));
}

}  // namespace vesk
