// Command and skill discovery; see commandscan.h.
#include "files/commandscan.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/controlmessage.h"
#include "base/text.h"
#include "base/unicode_alphabetic.h"
#include "files/frontmatter.h"
#include "files/resolve.h"
#include "files/sensitive.h"
#include "platform/browse.h"
#include "state/paths.h"

namespace vesk {

namespace {

constexpr std::string_view kMarkdownSuffix = ".md";
constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// What one scan has found, and its budget; shared by every root of the scan.
struct Scan {
    std::vector<Json> entries;
    std::size_t examined = 0;
    bool stopped = false;
    std::string home;  // the resolved home directory, where a user root's links may lead

    // Counts one directory entry; false (and from then on) once the budget is spent.
    bool examine() {
        if (stopped) return false;
        if (++examined > kScanExaminedLimit || entries.size() >= kScanEntryLimit) stopped = true;
        return !stopped;
    }
};

// What every candidate of one root shares.
struct RootWalk {
    std::string folder;  // the resolved root folder
    bool user = false;
    std::string_view source;
};

bool ends_with_markdown(std::string_view name) {
    return name.size() >= kMarkdownSuffix.size() && name.ends_with(kMarkdownSuffix);
}

std::string_view stem(std::string_view name) { return name.substr(0, name.size() - kMarkdownSuffix.size()); }

bool is_link_or_missing(const Result<platform::FileAttributes>& seen) {
    return !seen || seen->reparse_point;
}

// Something is there that is neither a folder nor a link.
bool names_file_entry(const std::string& path) {
    const auto seen = platform::path_attributes(path, false);
    return !is_link_or_missing(seen) && !seen->directory;
}

// The resolved folder of a root; none when it is missing, not a folder, a link, refused, or
// (a project root) outside its project.
std::optional<std::string> resolve_root_dir(const CommandRoot& root) {
    std::string resolved = resolve_path(root.path);
    const auto seen = platform::path_attributes(resolved, false);
    if (is_link_or_missing(seen) || !seen->directory) return std::nullopt;
    if (reject_sensitive_path(resolved)) return std::nullopt;
    if (root.project && !is_within_dir(resolved, resolve_path(*root.project))) return std::nullopt;
    return resolved;
}

// The first kListingKeptNames names in byte order of the first kListingReadLimit entries,
// hidden names and names that are not UTF-8 left out.
std::vector<std::string> list_entry_names(const std::string& folder) {
    auto listed = platform::list_directory(folder, kListingReadLimit);
    if (!listed) return {};
    std::vector<std::string> names;
    for (std::string& name : *listed) {
        if (name.empty() || name.front() == '.' || utf8_validate(name)) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    if (names.size() > kListingKeptNames) names.resize(kListingKeptNames);
    return names;
}

// The resolved candidate, when it stays in the root folder (a user root's: anywhere in the
// home directory too) and passes the sensitive-path rules.
std::optional<std::string> confine_command_path(std::string_view path, const RootWalk& root, const Scan& scan) {
    std::string resolved = resolve_path(path);
    if (!is_within_dir(resolved, root.folder) && !(root.user && is_within_dir(resolved, scan.home)))
        return std::nullopt;
    if (reject_sensitive_path(resolved)) return std::nullopt;
    return resolved;
}

Json command_entry(std::string name, const FrontMatter& front, std::string_view source) {
    Json entry = Json::object();
    entry["name"] = std::move(name);
    entry["description"] = one_line_text(front.description.value_or(""), kDescriptionMaxChars);
    entry["argumentHint"] = one_line_text(front.argument_hint.value_or(""), kArgumentHintMaxChars);
    entry["source"] = std::string(source);
    return entry;
}

// The front matter's name, trimmed, when it is a valid command name.
std::optional<std::string> front_matter_name(const FrontMatter& front) {
    if (!front.name) return std::nullopt;
    std::string_view name = unicode_trim(*front.name);
    if (!valid_command_name(name)) return std::nullopt;
    return std::string(name);
}

bool has_description(const FrontMatter& front) {
    return front.description && !unicode_trim(*front.description).empty();
}

// A skill's name: a strict root needs the front matter's name and a description; otherwise the
// front matter's name, else `fallback` when it is valid.
std::optional<std::string> skill_name(const FrontMatter& front, bool strict, std::string_view fallback) {
    auto named = front_matter_name(front);
    if (strict) return named && has_description(front) ? named : std::nullopt;
    if (named) return named;
    if (valid_command_name(fallback)) return std::string(fallback);
    return std::nullopt;
}

// The front matter of a confined candidate that can be read; none otherwise.
std::optional<FrontMatter> read_candidate(std::string_view path, const RootWalk& root, const Scan& scan) {
    auto confined = confine_command_path(path, root, scan);
    if (!confined) return std::nullopt;
    auto text = read_command_file(*confined);
    if (!text) return std::nullopt;
    return parse_front_matter(*text);
}

void read_skills_root(const CommandRoot& spec, const RootWalk& root, Scan& scan) {
    for (const std::string& name : list_entry_names(root.folder)) {
        if (!scan.examine()) return;
        std::optional<std::string> named;
        std::optional<FrontMatter> front;
        if (spec.mixed && ends_with_markdown(name)) {
            const std::string_view file_stem = stem(name);
            if (!valid_command_name(file_stem)) continue;
            front = read_candidate(posix_join(root.folder, name), root, scan);
            if (!front || !front->user_invocable) continue;
            named = skill_name(*front, spec.strict, file_stem);
        } else {
            front = read_candidate(posix_join(posix_join(root.folder, name), kSkillFile), root, scan);
            if (!front || !front->user_invocable) continue;
            named = skill_name(*front, spec.strict, name);
        }
        if (!named) continue;
        scan.entries.push_back(command_entry(spec.prefix + *named, *front, root.source));
    }
}

void read_flat_root(const CommandRoot& spec, const RootWalk& root, Scan& scan) {
    for (const std::string& name : list_entry_names(root.folder)) {
        if (!scan.examine()) return;
        if (!ends_with_markdown(name) || !valid_command_name(stem(name))) continue;
        auto front = read_candidate(posix_join(root.folder, name), root, scan);
        if (!front) continue;
        scan.entries.push_back(command_entry(spec.prefix + std::string(stem(name)), *front, root.source));
    }
}

// A file of a tree that cannot be read is still a command, with an empty description.
FrontMatter front_matter_or_empty(std::string_view path) {
    return parse_front_matter(read_command_file(path).value_or(""));
}

std::string joined_name(const std::vector<std::string>& above, std::string_view last, std::string_view separator) {
    std::string name;
    for (const std::string& part : above) {
        name += part;
        name += separator;
    }
    name += last;
    return name;
}

void walk_command_tree(const std::string& folder, const std::vector<std::string>& above, const CommandRoot& spec,
                       const RootWalk& root, Scan& scan) {
    for (const std::string& name : list_entry_names(folder)) {
        if (!scan.examine()) return;
        auto candidate = confine_command_path(posix_join(folder, name), root, scan);
        if (!candidate) continue;
        const auto seen = platform::path_attributes(*candidate, false);
        if (is_link_or_missing(seen)) continue;
        if (seen->directory) {
            if (above.size() > kNestedMaxDepth || !valid_command_name(name)) continue;
            const std::string skill = posix_join(*candidate, kSkillFile);
            if (spec.mixed && names_file_entry(skill)) {
                if (!scan.examine()) return;
                auto confined = confine_command_path(skill, root, scan);
                if (!confined) continue;
                const FrontMatter front = front_matter_or_empty(*confined);
                if (front.user_invocable)
                    scan.entries.push_back(command_entry(joined_name(above, name, spec.prefix), front, root.source));
                continue;  // a skill folder is not descended into
            }
            std::vector<std::string> deeper = above;
            deeper.push_back(name);
            walk_command_tree(*candidate, deeper, spec, root, scan);
            if (scan.stopped) return;
            continue;
        }
        if (!ends_with_markdown(name)) continue;
        const std::string_view file_stem = stem(name);
        if (!valid_command_name(file_stem) || (spec.mixed && file_stem == "SKILL")) continue;
        const FrontMatter front = front_matter_or_empty(*candidate);
        if (front.user_invocable)
            scan.entries.push_back(command_entry(joined_name(above, file_stem, spec.prefix), front, root.source));
    }
}

bool is_name_char(char32_t cp) {
    return cp == U'-' || cp == U'_' || cp == U'.' || unicode::is_alphabetic(cp) || is_numeric_category(cp);
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string_view user_or_project(const CommandRoot& root) { return root.project ? "project" : "user"; }

}  // namespace

bool valid_command_name(std::string_view text) {
    if (text.empty() || text.front() == '-' || text.front() == '.') return false;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        if (!is_name_char(utf8_next(text, pos))) return false;
        if (++count > kCommandNameMaxChars) return false;
    }
    return true;
}

std::string one_line_text(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t chars = 0;
    bool pending_space = false;
    bool cut = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const char32_t cp = utf8_next(text, pos);
        if (is_control(cp) || is_unicode_white_space(cp)) {
            pending_space = !out.empty();
            continue;
        }
        const std::size_t needed = pending_space ? 2 : 1;
        if (chars + needed > limit) {
            // Only a space fits: it would be cut off again, so the text ends here.
            if (chars < limit && pending_space) {
                out += ' ';
                ++chars;
            }
            cut = true;
            break;
        }
        if (pending_space) {
            out += ' ';
            ++chars;
            pending_space = false;
        }
        out.append(text, at, pos - at);
        ++chars;
    }
    if (cut) out += kEllipsis;
    return out;
}

bool is_within_dir(std::string_view path, std::string_view base) {
    if (path == base) return true;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

std::optional<std::string> read_command_file(std::string_view path) {
    auto opened = platform::open_regular_file(path);
    if (!opened || !*opened) return std::nullopt;
    auto bytes = platform::read_up_to(**opened, 0, kCommandFileReadLimit);
    if (!bytes) return std::nullopt;
    std::string text = bytes.release_value();
    if (auto fault = utf8_validate(text)) text.resize(fault->index);
    return text;
}

std::vector<Json> scan_agent_commands_task(AgentKind kind, const std::optional<std::string>& project) {
    Scan scan;
    scan.home = resolve_path(expand_home());
    for (const CommandRoot& spec : agent_command_roots(kind, project)) {
        if (scan.stopped) break;  // every later entry would fail the budget test
        auto folder = resolve_root_dir(spec);
        if (!folder) continue;
        const RootWalk root{std::move(*folder), !spec.project, user_or_project(spec)};
        switch (spec.kind) {
            case RootKind::Nested: walk_command_tree(root.folder, {}, spec, root, scan); break;
            case RootKind::Skills: read_skills_root(spec, root, scan); break;
            case RootKind::Flat: read_flat_root(spec, root, scan); break;
        }
    }

    std::vector<Json> kept;
    std::unordered_set<std::string> names;
    for (Json& entry : scan.entries) {
        if (names.insert(entry["name"].get<std::string>()).second) kept.push_back(std::move(entry));
    }
    if (kept.size() > kScanEntryLimit) kept.resize(kScanEntryLimit);
    std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
        return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
    });
    return kept;
}

std::size_t commands_payload_size(Json& commands) {
    Json message = Json::object();
    message["commands"] = Json::array();
    message["commands"].swap(commands);
    const std::size_t size = control_message_bytes(message).size();
    message["commands"].swap(commands);
    return size;
}

Json command_entries_json(AgentKind kind, std::vector<Json> entries) {
    Json commands = Json::array();
    for (Json& entry : entries) commands.push_back(std::move(entry));
    const bool truncated = commands_payload_size(commands) > kCommandsAnswerBound;
    if (truncated) {
        for (Json& entry : commands) {
            const Json& description = entry["description"];
            entry["description"] = one_line_text(
                description.is_string() ? description.get_ref<const std::string&>() : std::string(),
                kShrunkDescriptionMaxChars);
        }
        while (!commands.empty() && commands_payload_size(commands) > kCommandsAnswerBound) {
            std::size_t drop = commands.size() - 1;
            for (std::size_t i = commands.size(); i-- > 0;) {
                const Json& source = commands[i]["source"];
                if (source.is_string() && source.get_ref<const std::string&>() == "user") {
                    drop = i;
                    break;
                }
            }
            commands.erase(commands.begin() + static_cast<std::ptrdiff_t>(drop));
        }
    }
    Json answer = Json::object();
    answer["agent"] = std::string(agent_kind_name(kind));
    answer["commands"] = std::move(commands);
    if (truncated) answer["truncated"] = true;
    return answer;
}

}  // namespace vesk
