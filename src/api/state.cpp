#include "api/state.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/panestatus.h"
#include "api/agents.h"
#include "base/text.h"
#include "files/upload.h"
#include "files/uploadlimit.h"
#include "platform/env.h"
#include "state/paths.h"
#include "tavro/calls.h"
#include "tavro/progfind.h"

namespace vesk {

namespace {

// A value that is there and valid UTF-8.
std::optional<std::string> valid_text(std::optional<std::string> value) {
    if (!value || utf8_validate(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> env_text(const char* name) {
    return valid_text(platform::get_env(name));
}

// The first of the variables that is set and not empty; "" when none is.
std::string first_non_empty_env(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto value = env_text(name); value && !value->empty()) return *value;
    }
    return {};
}

Json member_or_null(const Json& object, std::string_view key) {
    if (!object.is_object()) return Json();
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

}  // namespace

const std::vector<std::string_view>& feature_list() {
    static const std::vector<std::string_view> features = {
        "upload",        "agent.new",    "commands", "agent.new.workspace",
        "agent.new.workspace.fresh",     "scroll.repeat", "pty.close",
        "upload.files",  "download",     "hosted-push",   "upload.video",
        "wait",          "upload.limit",
    };
    return features;
}

Json str_list_to_json(const std::vector<std::string_view>& texts) {
    Json array = Json::array();
    for (std::string_view text : texts) array.push_back(std::string(text));
    return array;
}

awaitable<Json> api_state(ServerStatePtr state, const Json& device) {
    Json device_view = Json::object();
    device_view["id"] = member_or_null(device, "id");
    device_view["name"] = member_or_null(device, "name");

    Json sessions = Json::array();
    Json agents = Json::array();
    std::string tavro_error;
    if (tavro_available(state->tavro)) {
        auto listed_op = tavro_session_list(state->tavro);
        auto listed = co_await std::move(listed_op);
        if (!listed) {
            tavro_error = listed.error().message();
        } else {
            auto found_op = agents_with_status(state->tavro);
            auto found = co_await std::move(found_op);
            if (!found) {
                tavro_error = found.error().message();
            } else {
                sessions = listed.release_value();
                AgentList list = found.release_value();
                agents = std::move(list.agents);
                annotate_agents_now(agents, list.generation);
            }
        }
    }

    Json answer = Json::object();
    answer["host"] = valid_text(platform::computer_name()).value_or(std::string());
    answer["user"] = first_non_empty_env({"USER", "LOGNAME"});
    answer["tavro"] = tavro_binary_path(state->tavro).value_or(std::string());
    // A few stat calls on local paths, made in place like the tavro lookup above.
    answer["core"] = find_program(kCorePathEnv, kCoreProgramNames).value_or(std::string());
    answer["tavro_error"] = std::move(tavro_error);
    answer["sessions"] = std::move(sessions);
    answer["agents"] = std::move(agents);
    answer["device"] = std::move(device_view);
    answer["terminals"] = state->terminal_count.load();
    answer["tls"] = state->tls;
    answer["features"] = str_list_to_json(feature_list());
    answer["version"] = std::string(kGatewayVersion);
    answer["upload_max_bytes"] = upload_limit_bytes(*server_upload_store(*state));
    answer["upload_max_fixed"] = upload_max_mb_env().has_value();
    co_return answer;
}

}  // namespace vesk
