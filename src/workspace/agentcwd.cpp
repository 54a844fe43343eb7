#include "workspace/agentcwd.h"

#include <deque>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "files/gitquery.h"
#include "files/pathtext.h"
#include "files/sensitive.h"
#include "platform/dirwalk.h"
#include "platform/fs.h"
#include "platform/logread.h"
#include "state/paths.h"
#include "state/platform_fs.h"

namespace vesk {

namespace {

ArgError cwd_error(std::string_view piece) { return ArgError{"工作目录" + std::string(piece)}; }
ArgError refused(const std::string& refusal) { return ArgError{"不能在这个目录启动 agent：" + refusal}; }
ArgError creation_error(std::string_view piece) { return ArgError{"工作目录创建失败：" + std::string(piece)}; }

bool has_control_character(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = utf8_next(text, pos);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    }
    return false;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string joined(const std::string& dir, std::string_view name) {
    // Appended: g++ 12 takes `"/" + std::string(name)` for an overlapping copy (a false
    // -Wrestrict in the release build).
    std::string path = dir == "/" ? std::string() : dir;
    path += '/';
    path.append(name);
    return path;
}

bool is_root(std::string_view path) { return path_segments(path).empty(); }

// The final checks of a resolved or made folder: a folder, not the root, valid UTF-8, not
// sensitive. `exists_only`: a path that does not exist passes the folder test.
std::optional<ArgError> final_folder_checks(const std::string& path, bool exists_only,
                                            ArgError (*piece)(std::string_view), std::string_view invalid) {
    if (is_root(path)) return piece("不能是根目录 /");
    auto attributes = platform::stat_path(utf8_path(path));
    if (attributes ? !attributes->directory : !exists_only) return piece("不是文件夹");
    if (utf8_validate(path)) return piece(invalid);
    if (auto refusal = reject_sensitive_path(path)) return refused(*refusal);
    return std::nullopt;
}

}  // namespace

ArgResult<std::string> expand_cwd_text(const Json& value, std::string_view home) {
    if (!value.is_string()) return cwd_error("无效");
    std::string text = value.get<std::string>();
    if (text.empty() || text.size() > kAgentCwdMaxBytes || has_control_character(text)) return cwd_error("无效");
    if (text == "~") {
        text = std::string(home);
    } else if (text.rfind("~/", 0) == 0) {
        std::string_view trimmed = home;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        text = std::string(trimmed) + "/" + text.substr(2);
    }
    if (text.empty() || text.front() != '/') return cwd_error("必须是绝对路径");
    for (std::string_view part : path_segments(text))
        if (part == "..") return cwd_error("不能包含 ..");
    if (auto refusal = reject_sensitive_path(text)) return refused(*refusal);
    return text;
}

ArgResult<std::string> check_existing_cwd(const Json& value) {
    auto text = expand_cwd_text(value, expand_home());
    if (!text) return text.release_error();
    auto canonical = platform::real_path(*text);
    if (!canonical) return canonical.error().kind() == ErrorKind::NotFound ? ArgError{kCwdMissingText}
                                                                            : cwd_error("无法访问");
    if (auto bad = final_folder_checks(*canonical, false, cwd_error, "无效")) return *bad;
    return canonical.release_value();
}

ArgResult<std::string> check_agent_cwd(const Json& value) {
    auto text = expand_cwd_text(value, expand_home());
    if (!text) return text.release_error();
    std::deque<std::string> queue;
    for (std::string_view part : path_segments(*text)) queue.emplace_back(part);
    std::string current = "/";
    int links = 0;
    while (!queue.empty()) {
        const std::string name = std::move(queue.front());
        queue.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            current = parent_of(current);
            continue;
        }
        const std::string candidate = joined(current, name);
        auto attributes = platform::probe_path(utf8_path(candidate));
        if (!attributes) {
            // Missing, or below something that is no folder: the rest is still to be made.
            const ErrorKind kind = attributes.error().kind();
            if (kind != ErrorKind::NotFound && kind != ErrorKind::NotADirectory) return cwd_error("无法访问");
            current = candidate;
            continue;
        }
        if (!attributes->reparse_point) {
            current = candidate;
            continue;
        }
        if (++links > kAgentCwdMaxLinks) return cwd_error("符号链接过多");
        const auto target = platform::read_link(candidate);
        if (!target) return cwd_error("无法访问");
        // assign(1, '/'), not = "/": g++ 12 takes that for an overlapping copy (a false
        // -Wrestrict in the release build).
        if (!target->empty() && target->front() == '/') current.assign(1, '/');
        const std::vector<std::string_view> parts = path_segments(*target);
        queue.insert(queue.begin(), parts.begin(), parts.end());
    }
    if (auto bad = final_folder_checks(current, true, cwd_error, "无效")) return *bad;
    return current;
}

ArgResult<std::string> create_agent_cwd(const std::string& path) {
    auto dir = platform::open_root_directory();
    if (!dir) return creation_error(dir.error().text());
    for (std::string_view name : path_segments(path)) {
        if (name == ".") continue;
        auto next = platform::open_subdirectory(*dir, name);
        if (!next && next.error().kind() == ErrorKind::NotFound) {
            if (auto made = platform::make_subdirectory(*dir, name); !made) return creation_error(made.error().text());
            next = platform::open_subdirectory(*dir, name);
        }
        if (!next) return creation_error(next.error().text());
        dir = std::move(next);
    }
    const auto reported = final_path_of_handle(*dir);
    if (!reported) return creation_error("路径无效");
    auto canonical = platform::real_path(*reported);
    if (!canonical) return creation_error(canonical.error().text());
    if (auto bad = final_folder_checks(*canonical, false, creation_error, "路径无效")) return *bad;
    return canonical.release_value();
}

awaitable<std::optional<std::string>> project_root_of(std::string folder) {
    auto asking = git_toplevel(std::move(folder));
    std::string top = co_await std::move(asking);
    if (top == "/") co_return std::nullopt;
    auto home = platform::real_path(expand_home());
    if (home && !utf8_validate(*home) && top == *home) co_return std::nullopt;
    co_return top;
}

}  // namespace vesk
