#include "agents/hookpane.h"

#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/snapshotstore.h"
#include "agents/stoplookup.h"
#include "platform/env.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "tavro/locator.h"

namespace vesk {

namespace {

// The tavro children of running queries, so the hook can end them before its process ends.
struct QueryChildren {
    std::mutex lock;
    std::set<platform::ChildProcess*> running;
};
QueryChildren& query_children() {
    static QueryChildren children;
    return children;
}

class RegisteredChild {
public:
    explicit RegisteredChild(platform::ChildProcess* child) : child_(child) {
        std::lock_guard guard(query_children().lock);
        query_children().running.insert(child_);
    }
    ~RegisteredChild() {
        std::lock_guard guard(query_children().lock);
        query_children().running.erase(child_);
    }
    RegisteredChild(const RegisteredChild&) = delete;
    RegisteredChild& operator=(const RegisteredChild&) = delete;

private:
    platform::ChildProcess* child_;
};

bool env_set(const char* name) {
    auto value = platform::get_env(name);
    return value && !value->empty();
}

// The blocking half of a query: start tavro, read both outputs, kill it at the deadline.
HookQueryOutcome run_tavro_with_deadline(const std::string& tavro,
                                         std::vector<std::string> args, SteadyTime deadline) {
    platform::ChildOptions options;
    options.program = tavro;
    options.args = std::move(args);
    options.stdin_mode = platform::Stdio::Null;
    // Its own group, so a kill at the deadline also ends what it started on our pipes.
    options.new_process_group = true;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) return {HookQueryOutcome::Kind::Failed, nullptr};
    RegisteredChild registered(&*child);
    const auto left = deadline - std::chrono::steady_clock::now();
    auto output = child->wait_with_output_blocking(
        std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero()),
        kHookQueryOutputLimit);
    if (!output) {
        const bool timed_out = output.error().kind() == ErrorKind::TimedOut;
        return {timed_out ? HookQueryOutcome::Kind::TimedOut : HookQueryOutcome::Kind::Failed,
                nullptr};
    }
    if (!output->status.success()) return {HookQueryOutcome::Kind::Failed, nullptr};
    auto parsed = parse_json(output->out);
    if (!parsed) return {HookQueryOutcome::Kind::Failed, nullptr};
    return {HookQueryOutcome::Kind::Answer, std::make_shared<const Json>(std::move(*parsed))};
}

std::string text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::vector<std::string> hook_query_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    if (!env_set(kTavroSocketPathEnv)) {
        auto session = platform::get_env(kTavroSessionEnv);
        if (session && !session->empty()) out = {"--session", *session};
    }
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

awaitable<HookQueryOutcome> tavro_hook_query(HookQuery request) {
    std::vector<std::string> args = hook_query_arguments(request.args);
    if (request.deadline <= std::chrono::steady_clock::now()) {
        co_return HookQueryOutcome{HookQueryOutcome::Kind::TimedOut, nullptr};
    }
    auto work = spawn_blocking([tavro = std::move(request.tavro), args = std::move(args),
                                deadline = request.deadline]() mutable {
        return run_tavro_with_deadline(tavro, std::move(args), deadline);
    });
    auto raced = with_deadline(real_clock(), request.deadline, std::move(work));
    auto outcome = co_await std::move(raced);
    if (!outcome || !*outcome) co_return HookQueryOutcome{HookQueryOutcome::Kind::TimedOut, nullptr};
    co_return std::move(**outcome);
}

std::optional<HookPaneRef> parse_hook_pane_ref(const Json& reply, std::string_view kind) {
    if (!reply.is_object()) return std::nullopt;
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return std::nullopt;
    auto member = result->find(std::string(kind));
    if (member == result->end() || !member->is_object()) return std::nullopt;
    const Json& r = *member;
    HookPaneRef ref;
    ref.pane_id = text_member(r, "pane_id");
    ref.terminal_id = text_member(r, "terminal_id");
    if (auto it = r.find("state_change_seq"); it != r.end()) ref.state_change_seq = json_signed64(*it);
    if (auto it = r.find("revision"); it != r.end()) ref.revision = json_signed64(*it);
    if (ref.pane_id.empty() && ref.terminal_id.empty()) return std::nullopt;
    return ref;
}

awaitable<std::optional<HookPaneRef>> lookup_hook_pane(std::string pane) {
    using Kind = HookQueryOutcome::Kind;
    if (pane.empty()) co_return std::nullopt;
    auto search = spawn_blocking([] { return find_tavro_binary(); });
    auto found = co_await std::move(search);
    if (!found || !*found) co_return std::nullopt;
    const std::string tavro = **found;
    const SteadyTime deadline = std::chrono::steady_clock::now() + kHookQueryBudget;
    auto query = [&](std::vector<std::string> args) {
        return tavro_hook_query(HookQuery{deadline, tavro, std::move(args)});
    };

    auto first_call = query({"agent", "get", pane});
    HookQueryOutcome first = co_await std::move(first_call);
    if (first.kind == Kind::TimedOut) co_return std::nullopt;
    if (first.kind == Kind::Answer) {
        if (auto ref = parse_hook_pane_ref(*first.answer, "agent")) co_return ref;
    }

    auto second_call = query({"pane", "get", pane});
    HookQueryOutcome second = co_await std::move(second_call);
    if (second.kind != Kind::Answer) co_return std::nullopt;
    auto ref = parse_hook_pane_ref(*second.answer, "pane");
    if (!ref) co_return std::nullopt;
    if (ref->pane_id.empty() || ref->pane_id == pane) co_return ref;

    // tavro knows the pane under another id: its agent record holds the agent's counters.
    auto third_call = query({"agent", "get", ref->pane_id});
    HookQueryOutcome third = co_await std::move(third_call);
    if (third.kind != Kind::Answer) co_return ref;
    auto agent = parse_hook_pane_ref(*third.answer, "agent");
    if (agent && (agent->terminal_id.empty() || agent->terminal_id == ref->terminal_id)) {
        ref->state_change_seq = agent->state_change_seq;
        ref->revision = agent->revision;
    }
    co_return ref;
}

void kill_hook_query_children() {
    std::lock_guard guard(query_children().lock);
    for (platform::ChildProcess* child : query_children().running) {
        (void)child->kill();
        (void)child->wait_blocking();
    }
}

}  // namespace vesk
