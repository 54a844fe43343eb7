#include "workspace/launch.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "base/pytext.h"
#include "base/text.h"
#include "tavro/calls.h"
#include "tavro/phoneid.h"
#include "tavro/run.h"
#include "workspace/agentcwd.h"
#include "workspace/launchrequest.h"
#include "workspace/layouttree.h"
#include "workspace/placement.h"
#include "workspace/snapshot.h"

namespace vesk {

namespace {

using Args = std::vector<std::string>;

// ---- Whether the installed tavro can start agents ----

struct SupportEntry {
    bool supported = false;
    SteadyTime expires;
};

struct SupportCache {
    std::mutex mutex;
    std::unordered_map<std::string, SupportEntry> entries;
};

SupportCache& support_cache() {
    static SupportCache cache;
    return cache;
}

std::optional<bool> cached_support(const std::string& path) {
    SupportCache& cache = support_cache();
    std::lock_guard<std::mutex> hold(cache.mutex);
    const auto found = cache.entries.find(path);
    if (found == cache.entries.end() || !(real_clock().now() < found->second.expires)) return std::nullopt;
    return found->second.supported;
}

void remember_support(const std::string& path, bool supported, std::chrono::seconds lifetime) {
    SupportCache& cache = support_cache();
    std::lock_guard<std::mutex> hold(cache.mutex);
    cache.entries[path] = SupportEntry{supported, real_clock().now() + lifetime};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Whether tavro at the locator's path has `agent start`; an unclear answer counts as yes.
awaitable<bool> agent_start_supported(TavroLocator locator) {
    const auto path = tavro_binary_path(locator);
    if (!path || path->empty()) co_return true;
    if (const auto known = cached_support(*path)) co_return *known;
    auto probing = run_tavro(kAgentStartHelpTimeout, std::move(locator), {"agent", "start", "--help"});
    auto probe = co_await std::move(probing);
    std::string text;
    if (probe) {
        const Json& raw = py_get(*probe, "raw");
        if (raw.is_string()) text = raw.get<std::string>();
    } else {
        text = probe.error().message();
    }
    if (contains(text, "agent start") && contains(text, "--kind") && contains(text, "--pane")) {
        remember_support(*path, true, kAgentSupportedFresh);
        co_return true;
    }
    if (contains(text, "tavro agent commands") && !contains(text, "agent start")) {
        remember_support(*path, false, kAgentUnsupportedFresh);
        co_return false;
    }
    co_return true;
}

// ---- The project rule ----

struct ProjectWorkspace {
    std::string id;
    std::string label;
};

bool is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The workspace of the pane whose project root holds `root` most closely.
awaitable<std::optional<ProjectWorkspace>> project_workspace(const Json& snapshot, std::string root) {
    std::unordered_map<std::string, std::optional<std::string>> roots;
    std::optional<std::string> best_space;
    std::size_t best_length = 0;
    for (const Json* pane : object_list_at(snapshot, "panes")) {
        const std::string folder = pane_cwd_text(*pane).value_or("");
        if (folder.empty()) continue;
        auto known = roots.find(folder);
        if (known == roots.end()) {
            if (roots.size() >= kProjectFolderLookups) continue;
            auto asking = project_root_of(folder);
            auto answer = co_await std::move(asking);
            known = roots.emplace(folder, std::move(answer)).first;
        }
        if (!known->second) continue;
        const std::string& pane_root = *known->second;
        const bool matches = pane_root == root || (root.size() > pane_root.size() && root.rfind(pane_root + "/", 0) == 0);
        const Json& space = py_get(*pane, "workspace_id");
        if (!matches || !space.is_string() || !is_phone_id(space.get_ref<const std::string&>())) continue;
        if (!best_space || pane_root.size() > best_length) {
            best_space = space.get<std::string>();
            best_length = pane_root.size();
        }
    }
    if (!best_space) co_return std::nullopt;
    std::string label;
    for (const Json* workspace : object_list_at(snapshot, "workspaces")) {
        if (!is_text(py_get(*workspace, "workspace_id"), *best_space)) continue;
        label = py_str_or_empty(py_get(*workspace, "label"));
        break;
    }
    co_return ProjectWorkspace{*best_space, label.empty() ? *best_space : label};
}

// ---- The failed start ----

std::string_view rstripped(std::string_view line) {
    const std::string_view both = py_strip(line);
    if (both.empty()) return {};
    return line.substr(0, static_cast<std::size_t>(both.data() - line.data()) + both.size());
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool is_prompt_line(std::string_view line) {
    const std::string_view text = py_strip(line);
    if (utf8_length(text) >= kPromptMaxChars || text.empty()) return false;
    const char last = text.back();
    if (last == '#' || last == '$' || last == '%') return true;
    if (ends_with(text, "\xe2\x9d\xaf") || ends_with(text, "\xe2\x9c\x97")) return true;  // ❯ ✗
    if (text.rfind("\xe2\x9e\x9c", 0) == 0)                                              // ➜
        return !contains(text, " ") || text.back() == ')';
    return false;
}

// The failure's code or message in tavro's error object.
std::string error_member(const TavroCallError& failure, std::string_view key) {
    const Json& value = py_get(py_get(failure.data(), "error"), key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

struct Placed {
    std::string pane;
    std::string tab;
    std::string space;
};

Args start_args(const std::string& name, const std::string& kind, const std::string& pane) {
    return {"agent", "start", name, "--kind", kind, "--pane", pane, "--timeout", kAgentStartWaitMs};
}

// Step 11: whether the agent runs after all; else the pane's last words and the roll-back.
awaitable<ActionResult> failed_start(TavroLocator locator, const AgentLaunchRequest& request, const Placed& placed,
                                     const TavroCallError& failure, std::optional<std::string>& note) {
    std::string text = error_member(failure, "message");
    if (text.empty()) text = failure.message();
    auto listing = tavro_agent_list(locator);
    auto agents = co_await std::move(listing);
    if (agents && agents->is_array()) {
        for (const Json& agent : *agents) {
            if (is_text(py_get(agent, "pane_id"), placed.pane) && is_text(py_get(agent, "agent"), request.kind)) {
                note = text;
                co_return Json::object();
            }
        }
    }
    std::string detail = text;
    auto reading = tavro_pane_read(locator, placed.pane, "recent", kRollbackReadLines);
    auto read = co_await std::move(reading);
    if (read)
        if (const auto tail = pane_text_tail(*read)) detail = text + "\n" + *tail;
    const bool whole_workspace = request.placement == "workspace" && !placed.space.empty();
    const std::string noun = whole_workspace ? "工作区" : "窗格";
    const std::string id = whole_workspace ? placed.space : placed.pane;
    auto closing = run_tavro(kTavroCallTimeout, std::move(locator), {whole_workspace ? "workspace" : "pane", "close", id});
    auto closed = co_await std::move(closing);
    if (closed) co_return request.kind + " 没有启动：" + detail + "（新建的" + noun + "已关闭）";
    co_return request.kind + " 没有启动：" + detail + "（新建的" + noun + " " + id + " 未能关闭）";
}

}  // namespace

std::optional<std::string> pane_text_tail(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = rstripped(text.substr(start, end - start));
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    std::size_t last = lines.size();
    while (last > 0 && is_prompt_line(lines[last - 1])) --last;
    if (last == 0) return std::nullopt;
    const std::size_t first = last - 1 >= kTailContextLines ? last - 1 - kTailContextLines : 0;
    std::string tail;
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) tail += "\n";
        tail += lines[i];
    }
    if (utf8_length(tail) > kTailMaxChars) {
        // The last kTailMaxChars characters.
        std::size_t drop = utf8_length(tail) - kTailMaxChars;
        std::size_t pos = 0;
        while (drop-- > 0) utf8_next(tail, pos);
        tail = "\xe2\x80\xa6" + tail.substr(pos);  // …
    }
    if (py_strip(tail).empty()) return std::nullopt;
    return tail;
}

awaitable<ActionResult> tui_agent_command(TavroLocator locator, Json args) {
    // 1. The request.
    auto parsed = parse_agent_new(args);
    if (!parsed) co_return parsed.release_error().text;
    AgentLaunchRequest request = parsed.release_value();

    // 2. The support probe.
    auto probing = agent_start_supported(locator);
    const bool supported = co_await std::move(probing);
    if (!supported) co_return std::string(kAgentStartMissingText);

    // 3. The name.
    auto listing = list_agent_names(locator);
    auto listed = co_await std::move(listing);
    if (!listed) co_return listed.error().message();
    const std::vector<std::string> names = listed.release_value();
    std::string name;
    if (request.name) {
        if (name_in_list(names, *request.name)) co_return "已有名为 " + *request.name + " 的 agent";
        name = *request.name;
    } else {
        name = unique_agent_name(request.kind, names);
    }

    // 4. The folder to be made.
    if (request.create_cwd && request.cwd) {
        auto made = create_agent_cwd(*request.cwd);
        if (!made) co_return made.release_error().text;
        request.cwd = made.release_value();
    }

    // 5. The layout, when the folder is inherited or the project rule may apply.
    const bool inherit = !request.cwd && placement_needs_no_pane(request.placement) && request.pane;
    const bool lookup = !request.fresh && (request.placement == "workspace" || request.project);
    std::optional<Json> snapshot;
    std::optional<Json> pane_record;
    if (inherit || (lookup && request.cwd)) {
        auto taking = tavro_api_snapshot(locator);
        auto taken = co_await std::move(taking);
        if (!taken) co_return taken.error().message();
        snapshot = taken.release_value();
        if (request.pane) pane_record = find_pane_in_snapshot(*snapshot, *request.pane);
    }

    // 6. The inherited folder.
    if (inherit) {
        const std::string folder = pane_cwd_text(pane_record).value_or("");
        if (!folder.empty())
            if (auto checked = check_existing_cwd(Json(folder))) request.cwd = checked.release_value();
    }

    // 7. The project rule.
    std::optional<std::string> project_label;
    bool project_created = false;
    if (lookup && request.cwd && snapshot) {
        const auto pane_space = workspace_id_text(pane_record);
        auto rooting = project_root_of(*request.cwd);
        const auto root = co_await std::move(rooting);
        if (request.placement == "workspace" || root) {
            std::optional<ProjectWorkspace> found;
            if (root) {
                auto searching = project_workspace(*snapshot, *root);
                found = co_await std::move(searching);
            }
            if (!found) {
                request.placement = "workspace";
                project_label = cwd_label(request, name);
                project_created = true;
            } else if (request.placement == "workspace" || !pane_space || *pane_space != found->id) {
                request.placement = "tab";
                request.space = found->id;
                project_label = found->label;
            }
        }
    }

    // 8. The label of a new workspace.
    if (request.placement == "workspace" && !project_label) {
        project_label = cwd_label(request, name);
        project_created = true;
    }

    // 9. The terminal.
    auto before_op = tavro_api_snapshot(locator);
    auto before_taken = co_await std::move(before_op);
    std::optional<Json> before;
    if (before_taken) before = before_taken.release_value();
    const Args create = new_pane_args(request, name);
    auto creating = run_tavro(kTavroCallTimeout, locator, create);
    auto created = co_await std::move(creating);
    if (!created) {
        if (created.error().message() != tavro_timed_out_text(create)) co_return created.error().message();
        auto searching = find_new_pane(locator, name, std::move(before), request, Json::object(), true);
        std::string text = co_await std::move(searching);
        co_return text;
    }
    const Json made = reply_result_object(*created);
    const Json record = made.contains("root_pane") ? py_get(made, "root_pane") : py_get(made, "pane");
    const Json record_object = record.is_object() ? record : Json::object();
    Placed placed;
    const Json& pane_id = py_get(record_object, "pane_id");
    if (!pane_id.is_string() || !is_phone_id(pane_id.get_ref<const std::string&>())) {
        auto searching = find_new_pane(locator, name, std::move(before), request, made, false);
        std::string text = co_await std::move(searching);
        co_return text;
    }
    placed.pane = pane_id.get<std::string>();
    placed.tab = layout_id_or_empty(json_or(py_get(record_object, "tab_id"), py_get(py_get(made, "tab"), "tab_id")));
    placed.space = layout_id_or_empty(
        json_or(py_get(record_object, "workspace_id"), py_get(py_get(made, "workspace"), "workspace_id")));
    const std::string name_at_creation = name;

    // 10. The start, retried while the pane is busy and while a chosen name is taken.
    std::vector<std::string> tried;
    std::optional<std::string> note;
    for (;;) {
        const Args start = start_args(name, request.kind, placed.pane);
        const SteadyTime busy_deadline = real_clock().now() + kAgentBusyDeadline;
        std::optional<TavroCallError> failure;
        for (;;) {
            auto starting = run_tavro(kAgentStartTimeout, locator, start);
            auto started = co_await std::move(starting);
            if (started) break;
            failure = started.release_error();
            if (error_member(*failure, "code") == "agent_pane_busy" && real_clock().now() < busy_deadline) {
                failure.reset();
                co_await sleep_for(real_clock(), kAgentBusyRetry);
                continue;
            }
            break;
        }
        if (!failure) break;
        if (error_member(*failure, "code") == "agent_name_taken" && !request.name && tried.size() < kAgentNameRetries) {
            tried.push_back(name);
            auto relisting = list_agent_names(locator);
            auto relisted = co_await std::move(relisting);
            std::vector<std::string> taken = relisted ? relisted.release_value() : names;
            taken.insert(taken.end(), tried.begin(), tried.end());
            name = unique_agent_name(request.kind, taken);
            continue;
        }
        auto failing = failed_start(locator, request, placed, *failure, note);
        auto failed = co_await std::move(failing);
        if (!failed) co_return failed.release_error();
        break;  // the agent runs after all: `note` says why start failed
    }

    // 12. Labels brought in line with the final name, and the answer.
    if (name != name_at_creation) {
        const std::string label = cwd_label(request, name);
        if (request.placement == "workspace") {
            if (cwd_label(request, name_at_creation) != label && !placed.space.empty()) {
                auto renaming = run_tavro(kTavroCallTimeout, locator, {"workspace", "rename", placed.space, "--", label});
                auto renamed = co_await std::move(renaming);
                if (renamed) project_label = label;
            }
        } else if (request.placement == "tab" && !placed.tab.empty()) {
            auto renaming = run_tavro(kTavroCallTimeout, locator, {"tab", "rename", placed.tab, "--", name});
            auto renamed = co_await std::move(renaming);
            (void)renamed;
        }
    }
    Json answer = Json::object();
    answer["pane"] = placed.pane;
    answer["tab"] = placed.tab;
    answer["space"] = placed.space;
    answer["name"] = name;
    answer["kind"] = request.kind;
    answer["ready"] = !note;
    if (note) answer["note"] = *note;
    if (project_label) answer["project"] = Json{{"label", *project_label}, {"created", project_created}};
    co_return answer;
}

}  // namespace vesk
