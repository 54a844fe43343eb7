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

}  // namespace

std::string absolute_slash_path(std::string_view text) {
    if (text.empty()) return slash_path_text(text);
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (slashed.front() == '/') return slash_path_text(slashed);
    auto cwd = platform::current_directory();
    if (!cwd) return slash_path_text(slashed);
    return slash_path_text(posix_join(path_to_text(*cwd), slashed));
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
        if (slash == std::string::npos || slash + 1 == current.size()) break;  // a root
        std::string name = current.substr(slash + 1);
        if (name == "..") break;
        missing.push_back(std::move(name));
        current.erase(std::max<std::size_t>(slash, 1));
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
