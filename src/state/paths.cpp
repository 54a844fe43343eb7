// Home directory, configuration root, path joining and program lookup.
#include "state/paths.h"

#include <vector>

#include "base/text.h"
#include "platform/env.h"
#include "platform/searchpath.h"

namespace vesk {

namespace {

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = text.find(sep, i);
        if (j == std::string_view::npos) {
            out.emplace_back(text.substr(i));
            return out;
        }
        out.emplace_back(text.substr(i, j - i));
        i = j + 1;
    }
}

std::string posix_join_entry(const std::string& entry, const std::string& candidate) {
    if (!candidate.empty() && candidate[0] == '/') return candidate;
    if (entry.back() == '/') return entry + candidate;
    return entry + "/" + candidate;
}

}  // namespace

Path home_dir() {
    if (auto profile = platform::get_env("USERPROFILE")) return utf8_path(*profile);
    auto drive = platform::get_env("HOMEDRIVE");
    auto home_path = platform::get_env("HOMEPATH");
    if (drive && home_path) return utf8_path(*drive + *home_path);
    if (auto home = platform::get_env("HOME")) return utf8_path(*home);
    return Path("~");
}

std::string home_dir_string() { return utf8_lossy(path_utf8(home_dir())); }

std::string home_dir_text() {
    std::string text = home_dir_string();
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    if (text.empty()) return "/";
    return text;
}

Path home_path(std::string_view rel) {
    std::string out = home_dir_text();
    for (const auto& piece : split(rel, '/')) {
        if (piece.empty()) continue;
        if (out.back() != '/') out += '/';
        out += piece;
    }
    return utf8_path(out);
}

Path config_dir() {
    if (auto xdg = platform::get_env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return utf8_path(*xdg);
    if (auto appdata = platform::get_env("APPDATA")) return utf8_path(*appdata);
    return home_path(".config");
}

std::string expand_home() {
    std::string h = home_dir_string();
    if (h == "~") return h;
    while (!h.empty() && h.back() == '/') h.pop_back();
    if (h.empty()) return "/";
    return h;
}

std::string posix_join(std::string_view a, std::string_view b) {
    if (!b.empty() && (a.empty() || b[0] == '/')) return std::string(b);
    if (a.empty() && b.empty()) return "";
    std::string out(a);
    if (out.back() != '/') out += '/';
    out += b;
    return out;
}

std::optional<std::string> which_in(std::string_view name, std::optional<std::string_view> path,
                                    std::optional<std::string_view> pathext,
                                    const IsRegularFile& is_file) {
    if (!path) return std::nullopt;
    const auto names = platform::program_candidates(name, pathext);
    for (const auto& entry : split(*path, ':')) {
        // An empty or relative entry would search the working directory.
        if (entry.empty() || entry[0] != '/') continue;
        for (const auto& candidate : names) {
            std::string joined = posix_join_entry(entry, candidate);
            if (is_file(joined)) return joined;
        }
    }
    return std::nullopt;
}

std::optional<std::string> which_windows(std::string_view name,
                                         std::optional<std::string_view> path,
                                         std::optional<std::string_view> pathext,
                                         const IsRegularFile& is_file) {
    return platform::search_windows_path(name, path, pathext, is_file);
}

bool is_plain_file(const std::string& path) {
    auto attrs = platform::stat_path(utf8_path(path));
    return attrs.ok() && attrs->regular && !attrs->directory;
}

std::optional<std::string> which(std::string_view name) {
    auto path = platform::get_env("PATH");
    auto pathext = platform::get_env("PATHEXT");
    std::optional<std::string_view> path_view, pathext_view;
    if (path) path_view = *path;
    if (pathext) pathext_view = *pathext;
#ifdef _WIN32
    auto found = which_windows(name, path_view, pathext_view, is_plain_file);
#else
    auto found = which_in(name, path_view, pathext_view, is_plain_file);
#endif
    if (!found) return std::nullopt;
    return utf8_lossy(*found);
}

}  // namespace vesk
