// The Windows program search on plain data.
#include "platform/searchpath.h"

namespace vesk::platform {

namespace {

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

bool has_drive(std::string_view p) {
    return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

}  // namespace

std::vector<std::string> program_candidates(std::string_view name, std::optional<std::string_view> exts) {
    std::vector<std::string> out{std::string(name)};
    if (name.find('.') != std::string_view::npos || !exts) return out;
    std::string_view rest = *exts;
    for (;;) {
        const std::size_t at = rest.find(';');
        out.push_back(std::string(name) + std::string(rest.substr(0, at)));
        if (at == std::string_view::npos) return out;
        rest.remove_prefix(at + 1);
    }
}

std::vector<std::string> split_windows_search_path(std::string_view text) {
    std::vector<std::string> out;
    std::string entry;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            out.push_back(std::move(entry));
            entry.clear();
        } else {
            entry += c;
        }
    }
    out.push_back(std::move(entry));
    return out;
}

std::string windows_search_join(std::string_view entry, std::string_view candidate) {
    const bool unc = candidate.size() >= 2 && is_windows_separator(candidate[0]) &&
                     is_windows_separator(candidate[1]);
    if (has_drive(candidate) || unc) return std::string(candidate);
    if (!candidate.empty() && is_windows_separator(candidate[0]))
        return (has_drive(entry) ? std::string(entry.substr(0, 2)) : std::string()) + std::string(candidate);
    if (entry.empty() || is_windows_separator(entry.back())) return std::string(entry) + std::string(candidate);
    return std::string(entry) + "\\" + std::string(candidate);
}

std::optional<std::string> search_windows_path(std::string_view name, std::optional<std::string_view> path,
                                               std::optional<std::string_view> pathext,
                                               const IsRegularFile& is_file) {
    if (!path) return std::nullopt;
    const auto names = program_candidates(name, pathext ? *pathext : kDefaultPathExt);
    for (const auto& entry : split_windows_search_path(*path)) {
        for (const auto& candidate : names) {
            std::string joined = windows_search_join(entry, candidate);
            if (is_file(joined)) return joined;
        }
    }
    return std::nullopt;
}

}  // namespace vesk::platform
