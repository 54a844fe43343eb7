// The relay's read routes that are more than a hand-off: the state overview, the annotated
// agent list, the notification settings, and the two long-polls (the device id is the slot key
// of both).
#include "relay/apiroutes.h"

#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/panestatus.h"
#include "api/agents.h"
#include "api/state.h"
#include "desktop/corestate.h"
#include "files/upload.h"
#include "files/uploadlimit.h"
#include "gateway/apiargs.h"
#include "gateway/longpoll.h"
#include "relay/apireaders.h"
#include "tavro/calls.h"
#include "tavro/progfind.h"
#include "workspace/snapshot.h"

namespace vesk {

namespace {

// The agents with their status, annotated for the answer; a failed listing as tavro's failure.
awaitable<ValueOr<Json, ApiError>> annotated_agents(const TavroLocator& tavro) {
    auto found_op = agents_with_status(tavro);
    auto found = co_await std::move(found_op);
    if (!found) co_return ApiError::tavro_failed(found.release_error());
    AgentList list = found.release_value();
    annotate_agents_now(list.agents, list.generation);
    co_return std::move(list.agents);
}

struct LongpollArgs {
    std::optional<std::chrono::nanoseconds> wait;
    std::string v;  // "" unless the phone sent a text
};

Result<LongpollArgs> longpoll_args(const Json& args) {
    const Json wait = TRY(json_arg(args, "wait", Json()));
    const Json v = TRY(json_arg(args, "v", Json()));
    return LongpollArgs{wait_duration(wait), v.is_string() ? v.get<std::string>() : std::string()};
}

// A failed computation in its plain text: "<system message> (os error N)" or its own message.
RelayApiAnswer longpoll_outcome(const LongpollOutcome& outcome) {
    if (!outcome.result) return ApiError::internal(outcome.result.error().text());
    return relay_answer(longpoll_answer(outcome));
}

}  // namespace

awaitable<RelayApiAnswer> relay_state(RelayRequest& r) {
    Json sessions = Json::array();
    if (tavro_available(r.tavro)) {
        auto listed_op = tavro_session_list(r.tavro);
        auto listed = co_await std::move(listed_op);
        if (!listed) co_return ApiError::tavro_failed(listed.release_error());
        sessions = listed.release_value();
    }
    Json agents = Json::array();
    if (tavro_available(r.tavro)) {
        auto agents_op = annotated_agents(r.tavro);
        auto annotated = co_await std::move(agents_op);
        if (!annotated) co_return annotated.release_error();
        agents = annotated.release_value();
    } else {
        annotate_agents_now(agents, 0);
    }
    Json answer = Json::object();
    answer["sessions"] = std::move(sessions);
    answer["agents"] = std::move(agents);
    answer["tavro"] = tavro_binary_path(r.tavro).value_or(std::string());
    answer["core"] = find_program(kCorePathEnv, kCoreProgramNames).value_or(std::string());
    answer["features"] = str_list_to_json(feature_list());
    answer["version"] = std::string(kGatewayVersion);
    answer["upload_max_bytes"] = upload_limit_bytes(*r.ctx.state.uploads);
    answer["upload_max_fixed"] = upload_max_mb_env().has_value();
    co_return relay_answer(std::move(answer));
}

// Without tavro the listing fails: 502, as tavro's failure.
awaitable<RelayApiAnswer> relay_agents(RelayRequest& r) {
    auto agents_op = annotated_agents(r.tavro);
    auto annotated = co_await std::move(agents_op);
    if (!annotated) co_return annotated.release_error();
    Json answer = Json::object();
    answer["agents"] = annotated.release_value();
    co_return relay_answer(std::move(answer));
}

awaitable<RelayApiAnswer> relay_notify_get(RelayRequest& r) {
    Json agents = Json::array();
    if (tavro_available(r.tavro)) {
        auto listing = tavro_agent_list(r.tavro);
        auto listed = co_await std::move(listing);
        if (listed) agents = listed.release_value();  // a failed listing shows no agent kinds
    }
    Json prefs;
    {
        auto lock = lock_relay_state(r.ctx);
        if (r.ctx.state.notify_prefs) prefs = *r.ctx.state.notify_prefs;
    }
    Json result = Json::object();
    result["prefs"] = std::move(prefs);
    result["agents"] = pane_agent_names(agents);
    result["push"] = true;
    co_return relay_ok(std::move(result));
}

awaitable<RelayApiAnswer> relay_tui_state(RelayRequest& r) {
    RELAY_READ(args, longpoll_args(r.args));
    auto waiting = longpoll_wait_tui(r.tavro, r.ctx.device_id, args.wait, std::move(args.v));
    LongpollOutcome outcome = co_await std::move(waiting);
    co_return longpoll_outcome(outcome);
}

// The bridge's core client is taken (made on first use) before the arguments are read.
awaitable<RelayApiAnswer> relay_core_state(RelayRequest& r) {
    auto client = relay_core_handle(r.ctx);
    RELAY_READ(args, longpoll_args(r.args));
    auto waiting = longpoll_wait_core(std::move(client), r.ctx.device_id, args.wait, std::move(args.v));
    LongpollOutcome outcome = co_await std::move(waiting);
    co_return longpoll_outcome(outcome);
}

}  // namespace vesk
