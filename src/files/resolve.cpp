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

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// How many bytes of an absolute slash text are its root, slash included, which the walk up
// never goes above: "C:/" of a drive; on Windows also "//server/share/" of a share and
// "//?/Volume{...}/" of a volume (on Linux a text led by two slashes walks up to "/", which is
// what the system reads it as); "/" otherwise.
std::size_t root_length(std::string_view text) {
    if (text.size() >= 3 && ascii_letter(text[0]) && text[1] == ':' && text[2] == '/') return 3;
#ifdef _WIN32
    if (text.starts_with("//?/Volume{")) {
        if (const std::size_t close = text.find('}'); close != std::string_view::npos)
            return std::min(close + 2, text.size());
    }
    if (text.starts_with("//") && text.size() > 2 && text[2] != '/') {
        const std::size_t server_end = text.find('/', 2);
        if (server_end == std::string_view::npos) return text.size();
        const std::size_t share_end = text.find('/', server_end + 1);
        return share_end == std::string_view::npos ? text.size() : share_end + 1;
    }
#endif
    return 1;
}

}  // namespace

std::string absolute_slash_path(std::string_view text) {
    if (text.empty()) return slash_path_text(text);
    // The text as given: folding it first would take "C:/.." for the bare drive "C:", which
    // the system reads as that drive's working directory.
    auto absolute = platform::absolute_path(text);
    if (!absolute) return slash_path_text(text);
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
    const std::size_t root = root_length(absolute);
    for (;;) {
        const std::size_t slash = current.rfind('/');
        if (slash == std::string::npos || slash + 1 == current.size() || current.size() <= root)
            break;  // a root
        std::string name = current.substr(slash + 1);
        if (name == "..") break;
        missing.push_back(std::move(name));
        current.erase(std::max(slash, root));  // the root keeps its slash ("/", "C:/")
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
