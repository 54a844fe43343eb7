// Answers of outside programs for the session discovery; see procreply.h.
#include "transcripts/procreply.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "transcripts/lognames.h"

namespace vesk {

namespace {

// A member of an object that may be missing (none) as opposed to present and null.
const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool pid_fits(const Json& pid) {
    if (pid.is_number_unsigned()) {
        return pid.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return pid.is_number_integer();
}

}  // namespace

std::vector<Json> foreground_processes(std::string_view reply_text) {
    std::vector<Json> kept;
    auto parsed = parse_json_document(reply_text.empty() ? std::string_view("{}") : reply_text);
    const Json* reply = std::get_if<Json>(&parsed);
    if (reply == nullptr || !reply->is_object()) return kept;
    static const Json kEmptyObject = Json::object();
    const Json* result = find_member(*reply, "result");
    if (result == nullptr || !py_bool(*result)) result = &kEmptyObject;
    if (!result->is_object()) return kept;
    const Json* info = find_member(*result, "process_info");
    if (info == nullptr) info = &kEmptyObject;
    if (!info->is_object()) return kept;
    const Json* list = find_member(*info, "foreground_processes");
    if (list == nullptr || !list->is_array()) return kept;
    for (const Json& process : *list) {
        if (kept.size() == kMaxPaneProcesses) break;
        const Json* pid = find_member(process, "pid");
        if (pid == nullptr || !pid_fits(*pid)) continue;
        kept.push_back(process);
    }
    return kept;
}

std::vector<std::string> lsof_open_paths(std::string_view output) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t nl = output.find('\n', start);
        std::string_view line = output.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = nl == std::string_view::npos ? output.size() : nl + 1;
        if (line.size() >= 2 && line[0] == 'n' && line[1] == '/') paths.emplace_back(line.substr(1));
    }
    return paths;
}

bool is_codex_process(const Json& process) {
    const Json& name = py_get(process, "name");
    if (name.is_string() && name.get_ref<const std::string&>() == "codex") return true;
    const Json& argv = py_get(process, "argv");
    if (!argv.is_array() || argv.empty()) return false;
    const std::string first = py_str(argv.front());
    return last_segment(first) == "codex";
}

std::optional<std::string> codex_resume_id(const Json& process) {
    const std::vector<std::string> argv = py_str_list(py_get(process, "argv"));
    const auto resume = std::find(argv.begin(), argv.end(), "resume");
    if (resume == argv.end()) return std::nullopt;
    const auto id = std::find_if(resume + 1, argv.end(), [](const std::string& item) { return is_session_id(item); });
    if (id == argv.end()) return std::nullopt;
    return *id;
}

}  // namespace vesk
