#include "workspace/launchrequest.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "tavro/calls.h"
#include "workspace/agentcwd.h"
#include "workspace/agentkinds.h"

namespace vesk {

namespace {

constexpr std::array<std::string_view, 10> kAgentNewKeys = {"cwd",   "kind",  "pane",    "name",      "space",
                                                            "focus", "fresh", "project", "placement", "create_cwd"};

bool is_placement(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text == "tab" || text == "workspace" || text == "split-right" || text == "split-down";
}

// Reads the flag `key` into `into`; the refusal when it is no boolean.
std::optional<ArgError> read_flag(const Json& args, std::string_view key, bool& into) {
    auto flag = read_bool_arg(args, key);
    if (!flag) return flag.release_error();
    into = *flag;
    return std::nullopt;
}

}  // namespace

bool is_agent_name(std::string_view text) {
    if (text.empty() || text.size() > kAgentNameMaxChars || text.front() < 'a' || text.front() > 'z') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool placement_needs_no_pane(std::string_view placement) { return placement == "workspace" || placement == "tab"; }

ArgResult<AgentLaunchRequest> parse_agent_new(const Json& args) {
    if (!args.is_object()) return ArgError{"agent.new takes an object"};
    for (const auto& item : args.items())
        if (std::find(kAgentNewKeys.begin(), kAgentNewKeys.end(), item.key()) == kAgentNewKeys.end())
            return ArgError{"agent.new does not take " + py_repr(Json(item.key()))};
    AgentLaunchRequest request;
    const Json& kind = py_get(args, "kind");
    if (!kind.is_string() || !is_agent_kind(kind.get_ref<const std::string&>()))
        return ArgError{"unsupported agent kind: " + py_repr(kind)};
    request.kind = kind.get<std::string>();
    const Json& placement = py_get(args, "placement");
    if (!is_placement(placement)) return ArgError{"bad placement: " + py_repr(placement)};
    request.placement = placement.get<std::string>();
    if (!py_get(args, "pane").is_null()) {
        auto pane = layout_id_arg(args, "pane");
        if (!pane) return pane.release_error();
        request.pane = pane.release_value();
    }
    if (!request.pane && !placement_needs_no_pane(request.placement)) return ArgError{"a split needs the pane to split"};
    auto space = read_space_arg(args);
    if (!space) return space.release_error();
    request.space = space.release_value();
    const Json& name = py_get(args, "name");
    if (!name.is_null() && !(name.is_string() && name.get_ref<const std::string&>().empty())) {
        if (!name.is_string() || !is_agent_name(name.get_ref<const std::string&>()))
            return ArgError{"名称只能用小写字母、数字、- 和 _，以字母开头，最多 32 个字符"};
        request.name = name.get<std::string>();
    }
    if (auto bad = read_flag(args, "create_cwd", request.create_cwd)) return *bad;
    const Json& cwd = py_get(args, "cwd");
    if (cwd.is_null() || (cwd.is_string() && cwd.get_ref<const std::string&>().empty())) {
        if (request.create_cwd) return ArgError{"create_cwd needs a working directory"};
    } else {
        auto existing = check_existing_cwd(cwd);
        if (!existing && existing.error().text == kCwdMissingText && request.create_cwd) existing = check_agent_cwd(cwd);
        if (!existing) return existing.release_error();
        request.cwd = existing.release_value();
    }
    if (auto bad = read_flag(args, "focus", request.focus)) return *bad;
    if (auto bad = read_flag(args, "project", request.project)) return *bad;
    if (auto bad = read_flag(args, "fresh", request.fresh)) return *bad;
    if (request.fresh && request.placement != "workspace") return ArgError{"fresh is for the workspace placement"};
    return request;
}

awaitable<TavroResult<std::vector<std::string>>> list_agent_names(TavroLocator locator) {
    auto listing = tavro_agent_list(std::move(locator));
    auto agents = co_await std::move(listing);
    if (!agents) co_return agents.release_error();
    std::vector<std::string> names;
    for (const Json& agent : *agents) {
        const Json& name = py_get(agent, "name");
        if (name.is_string()) names.push_back(name.get<std::string>());
    }
    co_return names;
}

bool name_in_list(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string unique_agent_name(std::string_view base, const std::vector<std::string>& names) {
    std::string candidate(base);
    for (std::uint32_t counter = 2; name_in_list(names, candidate); ++counter)
        candidate = std::string(base) + "-" + std::to_string(counter);
    return candidate;
}

}  // namespace vesk
