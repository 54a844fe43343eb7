// Path texts; see pathtext.h.
#include "files/pathtext.h"

#include <algorithm>
#include <cstddef>

#include "base/text.h"

namespace vesk {

namespace {

constexpr std::string_view kVolumePrefix = "//?/Volume{";
constexpr std::string_view kUncPrefix = "//?/UNC/";
constexpr std::string_view kLongPrefix = "//?/";

// A rooted text already in its normal form: one leading "/", no "\\", no empty, "." or ".."
// segment, no trailing "/". Most texts compared here are such (resolved paths); they skip the
// walk.
bool is_normal_rooted(std::string_view text) {
    if (text.empty() || text[0] != '/') return false;
    if (text.size() == 1) return true;
    if (text.back() == '/' || text.find('\\') != std::string_view::npos) return false;
    for (std::size_t start = 1; start <= text.size();) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// "C:/" at the start of a text.
bool is_drive_absolute(std::string_view text) {
    return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && text[2] == '/';
}

std::string with_slashes(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// The prefix the normal form keeps and the rest that is walked segment by segment.
struct SplitPrefix {
    std::string_view prefix;
    std::string_view rest;
    bool volume = false;
};

// Where the volume prefix of a slashed text ends (just past its "}"), or npos. A volume's name
// never holds a "/": with one before the "}" the text is no volume text, and the prefix stays
// one segment of the normal form.
std::size_t volume_prefix_end(std::string_view s) {
    if (s.size() < kVolumePrefix.size() || !s.starts_with(kVolumePrefix)) return std::string_view::npos;
    const std::size_t close = s.find_first_of("/}", kVolumePrefix.size());
    return close != std::string_view::npos && s[close] == '}' ? close + 1 : std::string_view::npos;
}

SplitPrefix split_prefix(std::string_view s) {
    if (const std::size_t end = volume_prefix_end(s); end != std::string_view::npos)
        return {s.substr(0, end), s.substr(end), true};
    if (s.size() >= kUncPrefix.size() && s.starts_with(kUncPrefix))
        return {"//", s.substr(kUncPrefix.size())};
    if (s.size() >= kLongPrefix.size() && s.starts_with(kLongPrefix))
        return {{}, s.substr(kLongPrefix.size())};
    if (s.starts_with("//") && (s.size() == 2 || s[2] != '/')) return {"//", s.substr(2)};
    if (s.starts_with("/")) {
        const std::size_t first = s.find_first_not_of('/');
        return {"/", first == std::string_view::npos ? std::string_view() : s.substr(first)};
    }
    return {{}, s};
}

std::string join_segments(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back('/');
        out.append(parts[i]);
    }
    return out;
}

// How many leading segments compare without regard to ASCII case under this root key: the
// server and share of a UNC (or volume) root, the drive letter.
std::size_t folded_segments(std::string_view root_key) {
    if (root_key.size() >= 2 && root_key.starts_with("//")) return 2;
    if (!root_key.empty() && root_key.back() == ':') return 1;
    return 0;
}

bool same_segment(std::string_view a, std::string_view b, bool fold_case) {
    return fold_case ? ascii_iequal(a, b) : a == b;
}

}  // namespace

std::string slash_path_text(std::string_view text) {
    if (text.empty()) return ".";
    if (is_normal_rooted(text)) return std::string(text);
    const std::string slashed = with_slashes(text);
    const SplitPrefix split = split_prefix(slashed);
    const bool drive = is_drive_absolute(split.rest);
    const bool absolute = !split.prefix.empty() || drive;

    std::vector<std::string_view> stack;
    for (std::string_view part : path_segments(split.rest)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!stack.empty() && stack.back() != "..") {
                stack.pop_back();
            } else if (!absolute) {
                stack.push_back(part);
            }
            continue;
        }
        stack.push_back(part);
    }
    if (split.prefix == "//") {
        // A UNC text whose server reads "?" would read back as a long-path prefix: the
        // normal form is what that reading gives, so that it reads back as itself.
        std::size_t first = 0;
        while (stack.size() - first >= 3 && stack[first] == "?" && stack[first + 1] == "UNC") first += 2;
        if (stack.size() - first >= 2 && stack[first] == "?") {
            const std::vector<std::string_view> after(stack.begin() + first + 1, stack.end());
            return slash_path_text(std::string(kLongPrefix) + join_segments(after));
        }
        stack.erase(stack.begin(), stack.begin() + first);
    }
    const std::string joined = join_segments(stack);

    if (!split.prefix.empty()) {
        if (joined.empty()) return std::string(split.prefix);
        return std::string(split.prefix) + (split.volume ? "/" : "") + joined;
    }
    if (drive) {
        // The drive root, "C:/". A ".." right after the drive removes it, and what then
        // stands first is a drive only when it is one: "«:" stays as it is.
        if (joined.size() == 2 && is_ascii_letter(joined[0]) && joined[1] == ':') return joined + "/";
        if (joined.empty()) return std::string(split.rest.substr(0, 2));
        return joined;
    }
    return joined.empty() ? std::string(".") : joined;
}

std::vector<std::string_view> path_segments(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string path_to_text(std::string_view platform_path) {
    std::string text = with_slashes(utf8_lossy(platform_path));
    if (text.size() >= kUncPrefix.size() && text.starts_with(kUncPrefix))
        return "//" + text.substr(kUncPrefix.size());
    if (text.size() >= kVolumePrefix.size() && text.starts_with(kVolumePrefix)) return text;
    if (text.size() >= kLongPrefix.size() && text.starts_with(kLongPrefix))
        return text.substr(kLongPrefix.size());
    return text;
}

PathComponents path_components(std::string_view text) {
    const std::string s = slash_path_text(text);
    PathComponents out;
    out.absolute = s.starts_with("/") || is_drive_absolute(s);
    for (std::string_view part : path_segments(s)) out.segments.emplace_back(part);
    return out;
}

std::string path_root_key(std::string_view text) {
    const std::string s = slash_path_text(text);
    if (const std::size_t end = volume_prefix_end(s); end != std::string_view::npos)
        return unicode_lower(std::string_view(s).substr(0, end));
    if (s.size() >= 2 && s.starts_with("//")) {
        std::vector<std::string_view> parts = path_segments(s);
        if (parts.size() > 2) parts.resize(2);
        return unicode_lower("//" + join_segments(parts));
    }
    if (s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':') {
        const std::string drive = unicode_lower(std::string_view(s).substr(0, 2));
        return s.size() > 2 && s[2] == '/' ? drive : drive + ":.";
    }
    return s.starts_with("/") ? "/" : "";
}

bool path_is_within(std::string_view child, std::string_view parent) {
    if (is_normal_rooted(child) && is_normal_rooted(parent)) {
        // Both on the root "/", every segment compared byte for byte.
        if (!child.starts_with(parent)) return false;
        return child.size() == parent.size() || parent.size() == 1 || child[parent.size()] == '/';
    }
    const PathComponents c = path_components(child);
    const PathComponents p = path_components(parent);
    if (c.absolute != p.absolute) return false;
    const std::string parent_key = path_root_key(parent);
    if (path_root_key(child) != parent_key) return false;
    if (p.segments.size() > c.segments.size()) return false;
    const std::size_t folded = folded_segments(parent_key);
    for (std::size_t i = 0; i < p.segments.size(); ++i) {
        if (!same_segment(c.segments[i], p.segments[i], i < folded)) return false;
    }
    return true;
}

std::string relative_slash_path(std::string_view path, std::string_view start) {
    if (path == start) return ".";
    const PathComponents a = path_components(path);
    const PathComponents b = path_components(start);
    const std::string key = path_root_key(path);
    if (a.absolute != b.absolute || key != path_root_key(start)) return std::string(path);
    const std::size_t folded = folded_segments(key);
    const std::size_t shorter = std::min(a.segments.size(), b.segments.size());
    std::size_t common = 0;
    while (common < shorter &&
           same_segment(a.segments[common], b.segments[common], common < folded))
        ++common;
    std::string out;
    for (std::size_t i = common; i < b.segments.size(); ++i) out += out.empty() ? ".." : "/..";
    for (std::size_t i = common; i < a.segments.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out += a.segments[i];
    }
    return out.empty() ? std::string(".") : out;
}

}  // namespace vesk
