// The check of an `agent.new` request, complete before anything is created, and the agent
// names it settles: the names tavro already uses and the choice of a free one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "base/json.h"
#include "tavro/locator.h"
#include "tavro/run.h"
#include "workspace/args.h"

namespace vesk {

inline constexpr std::size_t kAgentNameMaxChars = 32;

struct AgentLaunchRequest {
    std::string kind;
    std::string placement;  // "tab", "workspace", "split-right" or "split-down"
    std::optional<std::string> pane;
    std::optional<std::string> space;
    std::optional<std::string> cwd;  // canonical, or resolved and still to be made
    std::optional<std::string> name;
    bool create_cwd = false;
    bool focus = false;
    bool project = false;
    bool fresh = false;
};

// "\A[a-z][a-z0-9_-]{0,31}\z"
bool is_agent_name(std::string_view text);
// True for "workspace" and "tab".
bool placement_needs_no_pane(std::string_view placement);

// The request, or the first refusal: "agent.new takes an object", "agent.new does not take
// {repr}", "unsupported agent kind: {repr}", "bad placement: {repr}", the pane, split, space
// and name rules, "create_cwd needs a working directory", the working-directory texts,
// the flags, "fresh is for the workspace placement". Its only effects are file-system queries.
ArgResult<AgentLaunchRequest> parse_agent_new(const Json& args);

// The text names of `agent list`, in order.
awaitable<TavroResult<std::vector<std::string>>> list_agent_names(TavroLocator locator);
// `base`, else "<base>-2", "<base>-3", ...: the first not in `names`.
std::string unique_agent_name(std::string_view base, const std::vector<std::string>& names);
bool name_in_list(const std::vector<std::string>& names, std::string_view name);

}  // namespace vesk
