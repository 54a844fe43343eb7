#include "relay/terminals.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/text.h"
#include "relay/mainout.h"
#include "relay/sealsend.h"
#include "relay/streamout.h"
#include "runtime/runtime.h"
#include "state/paths.h"
#include "state/state.h"
#include "tavro/layout.h"
#include "terminal/panestream.h"
#include "terminal/ptysession.h"
#include "terminal/target.h"

namespace vesk {

namespace {

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out.push_back(' ');
        out += word;
    }
    return out;
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The extra environment of a tavro program in a pseudo terminal: the single-column layout's
// pair when asked for. A failure refuses the "open": rejected for a user configuration that
// is not UTF-8, fatal for any other.
awaitable<Result<EnvList>> tavro_program_env(bool single_column) {
    auto write_layout = spawn_blocking([single_column] {
        return tavro_phone_layout_env(single_column, config_dir() / std::string(kStateDirName));
    });
    auto written = co_await std::move(write_layout);
    if (!written) co_return written.error();
    if (!*written) co_return written->error();
    EnvList extra;
    if (**written) extra.push_back(***written);
    co_return extra;
}

}  // namespace

bool pane_terminal_id_valid(std::string_view id) {
    if (id.empty() || id.size() > kPaneTerminalIdMaxChars || !is_ascii_alnum(id.front())) return false;
    for (char c : id.substr(1)) {
        if (!is_ascii_alnum(c) && c != '_' && c != '.' && c != ':') return false;
    }
    return true;
}

MainProgram choose_main_program(const std::optional<std::string>& tavro, std::string_view session,
                                const std::string& shell) {
    if (!tavro) return {std::nullopt, {shell}};
    if (auto pane = parse_pane_target(session)) return {std::move(pane), {}};
    if (session.empty() || session == "default") return {std::nullopt, {*tavro}};
    if (session == "shell") return {std::nullopt, {shell}};
    std::string name = sanitise_session_name(session);
    if (name.size() > kSessionNameMaxChars) name.resize(kSessionNameMaxChars);
    if (name.empty()) return {std::nullopt, {*tavro}};
    return {std::nullopt, {*tavro, "session", "attach", std::move(name)}};
}

awaitable<std::optional<OpenRefusal>> open_terminal_channel(RelayBridgeContext& ctx, std::string session,
                                                            std::int64_t cols, std::int64_t rows,
                                                            bool single_column) {
    close_all_terminals(ctx);
    clear_main_output(ctx);
    std::uint64_t generation;
    {
        auto lock = lock_relay_state(ctx);
        generation = ++ctx.state.main_generation;
    }
    const std::optional<std::string> tavro = tavro_binary_path(ctx.tavro);
    // An empty path counts as located (the runner refuses it), as everywhere else.
    MainProgram program = choose_main_program(tavro_available(ctx.tavro) ? tavro : std::nullopt, session,
                                              default_shell());
    std::shared_ptr<TerminalSession> terminal;
    std::vector<std::string> label;
    if (program.pane_id) {
        terminal = open_pane_stream(*tavro, *program.pane_id, cols, rows);
        label = {std::string(kPaneStreamLabel), *program.pane_id};
    } else {
        EnvList extra;
        if (tavro && program.argv.front() == *tavro) {
            auto env_op = tavro_program_env(single_column);
            auto env = co_await std::move(env_op);
            if (!env) co_return OpenRefusal{env.error().kind() != ErrorKind::InvalidData, env.error().text()};
            extra = std::move(*env);
        }
        terminal = new_pty_session(os_string_args(program.argv), cols, rows, std::nullopt, extra);
        label = program.argv;
    }
    const bool pane = program.pane_id.has_value();
    const std::uint64_t open_id = ctx.state.next_open_id.fetch_add(1);
    {
        auto lock = lock_relay_state(ctx);
        ctx.state.main_terminal = MainTerminal{open_id, pane, terminal};
    }
    auto runtime_op = relay_runtime_executor();
    Executor runtime = co_await std::move(runtime_op);
    MainTerminalHooks hooks = main_terminal_hooks(ctx.weak_from_this(), open_id, generation, runtime);
    terminal->set_second_subscriber(std::move(hooks.room));
    Result<void> started = terminal->start(std::move(hooks.output), std::move(hooks.exit));
    if (!started) {
        std::optional<MainTerminal> dropped;
        {
            auto lock = lock_relay_state(ctx);
            if (ctx.state.main_terminal && ctx.state.main_terminal->open_id == open_id) {
                dropped.swap(ctx.state.main_terminal);
            }
        }
        co_return OpenRefusal{true, started.error().text()};
    }
    ctx.log("relay: opened " + joined(label));
    co_return std::nullopt;
}

awaitable<Result<void>> open_relay_stream(RelayBridgeContext& ctx, const Json& message) {
    const std::uint16_t sid = sid_arg(member(message, "sid"));
    const Json* terminal_value = member(message, "terminal");
    const Json* kind = member(message, "kind");
    const bool pane = kind && kind->is_string() && kind->get_ref<const std::string&>() == "pane";
    if (!terminal_value || !terminal_value->is_string()) co_return ok();
    const std::string terminal_id = terminal_value->get<std::string>();
    const bool id_valid = pane ? pane_terminal_id_valid(terminal_id) : core_terminal_id_valid(terminal_id);
    if (!id_valid || sid == 0) co_return ok();

    if (auto replaced = take_relay_stream(ctx, sid)) stop_relay_stream(*replaced);
    std::size_t open_streams;
    {
        auto lock = lock_relay_state(ctx);
        open_streams = ctx.state.streams.size();
    }
    if (open_streams >= kMaxRelayStreams) {
        auto refused = send_stream_exit(ctx, sid, "too many streams");
        co_await std::move(refused);
        co_return ok();
    }
    const std::int64_t cols = stream_dim_arg(member(message, "cols"), kDefaultCols);
    const std::int64_t rows = stream_dim_arg(member(message, "rows"), kDefaultRows);

    std::shared_ptr<TerminalSession> session;
    if (pane) {
        const std::optional<std::string> tavro = tavro_binary_path(ctx.tavro);
        if (!tavro || tavro->empty()) {
            auto refused = send_stream_exit(ctx, sid, "tavro is not installed");
            co_await std::move(refused);
            co_return ok();
        }
        session = open_pane_stream(*tavro, terminal_id, cols, rows);
    } else {
        auto lookup = spawn_blocking([terminal_id] { return require_tavro_core(terminal_id); });
        auto found = co_await std::move(lookup);
        Result<std::vector<std::string>> argv =
            found ? std::move(*found) : Result<std::vector<std::string>>(found.error());
        if (!argv) {
            auto refused = send_stream_exit(ctx, sid, argv.error().text());
            co_await std::move(refused);
            co_return ok();
        }
        session = new_pty_session(os_string_args(*argv), cols, rows);
    }

    auto stream = std::make_shared<RelayStream>(pane, session, sid);
    {
        auto lock = lock_relay_state(ctx);
        ctx.state.streams.emplace_back(sid, stream);
    }
    auto runtime_op = relay_runtime_executor();
    Executor runtime = co_await std::move(runtime_op);
    StreamHooks hooks = stream_hooks(runtime, ctx.weak_from_this(), stream, sid);
    mark_relay_user_input(ctx);
    Result<void> started = session->start(std::move(hooks.output), std::move(hooks.exit));
    if (!started) {
        // This stream alone ends; the session goes on.
        forget_relay_stream(ctx, stream.get());
        stop_relay_stream(*stream);
        auto refused = send_stream_exit(ctx, sid, started.error().text());
        co_await std::move(refused);
        ctx.log("relay: could not attach stream " + std::to_string(sid) + " to " + terminal_id + " (" +
                started.error().text() + ")");
        co_return ok();
    }
    Json opened = Json::object();
    opened["t"] = "sopened";
    opened["sid"] = sid;
    auto announced = send_control_message(ctx, std::move(opened));
    co_await std::move(announced);
    std::optional<std::string> ended;
    {
        std::lock_guard<std::mutex> lock(stream->pump_mutex);
        stream->announced = true;
        ended = std::move(stream->exit_after_announce);
    }
    if (ended) {  // its output ended it while "sopened" waited to go out
        auto sent = send_stream_exit(ctx, sid, std::move(*ended));
        co_await std::move(sent);
        co_return ok();
    }
    if (auto shared = ctx.weak_from_this().lock()) {
        auto here = co_await asio::this_coro::executor;
        TaskGuard pump = spawn_on(here, stream_pump_task(shared, stream));
        std::lock_guard<std::mutex> lock(stream->pump_mutex);
        stream->pump = std::move(pump);
    }
    ctx.log("relay: attached stream " + std::to_string(sid) + " to " + terminal_id);
    co_return ok();
}

}  // namespace vesk
