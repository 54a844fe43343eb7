// The terminal socket: see wsterminal.h.
#include "server/wsterminal.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "async/taskguard.h"
#include "base/console.h"
#include "base/json.h"
#include "base/pyint.h"
#include "base/pytext.h"
#include "base/termtext.h"
#include "base/text.h"
#include "gateway/auth.h"
#include "gateway/devicewatch.h"
#include "net/wsframe.h"
#include "runtime/runtime.h"
#include "server/outqueue.h"
#include "server/termmessage.h"
#include "state/paths.h"
#include "state/state.h"
#include "tavro/calls.h"
#include "tavro/layout.h"
#include "tavro/phoneid.h"
#include "terminal/panestream.h"
#include "terminal/ptysession.h"
#include "terminal/target.h"

namespace vesk {

namespace {


constexpr std::string_view kCorePrefix = "core:";
constexpr std::string_view kPaneStreamLabel = "tavro terminal session control";
constexpr std::string_view kUnpairedText = "this device is no longer paired";

void log_line(std::string_view text) { std_console().out(terminal_safe_text(text) + "\n"); }

std::string argv_repr(const std::vector<std::string>& argv) {
    Json list = Json::array();
    for (const auto& arg : argv) list.push_back(json_string(arg));
    return py_repr(list);
}

awaitable<void> focus_workspace_later(TavroLocator tavro, std::string workspace) {
    auto pause = sleep_for(real_clock(), kWorkspaceFocusDelay);
    co_await std::move(pause);
    auto focus = tavro_workspace_focus(std::move(tavro), std::move(workspace));
    auto outcome = co_await std::move(focus);
    (void)outcome;
}

// {"t": "error", "m": "this device is no longer paired"}
std::string unpaired_message() {
    Json message = Json::object();
    message["t"] = "error";
    message["m"] = std::string(kUnpairedText);
    return json_dumps(message, kJsonPythonDefault);
}

// Beside the socket's reads: once its device is no longer paired, it says so, closes with
// 1008 and ends the terminal (the socket's wait for input room goes on then). A phone that
// does not answer the Close within kUnpairedCloseGrace loses the connection, which ends the
// socket's reads. Aborted when the socket ends first.
awaitable<void> end_when_unpaired(std::shared_ptr<DeviceWatch> devices, std::string token,
                                  WsConnectionPtr conn, std::shared_ptr<TerminalSession> terminal) {
    auto ex = co_await asio::this_coro::executor;
    Handoff<bool> gone(ex);
    DeviceWatchHandle watch = devices->watch(token, [tx = gone.sender()] { tx.send(true); });
    auto heard = co_await gone.wait();
    if (!heard) co_return;
    auto report = ws_send_message(conn, unpaired_message(), kWsOpText);
    WsSendResult reported = co_await std::move(report);
    (void)reported;
    // Sent before the terminal ends, so the pump finds the socket closed for its exit message.
    auto close = ws_send_close(conn, kWsClosePolicyViolation);
    co_await std::move(close);
    terminal->close();
    auto grace = sleep_for(real_clock(), kUnpairedCloseGrace);
    co_await std::move(grace);
    ws_close_stream(conn);
}

// What the socket keeps of its terminal.
struct OpenTerminal {
    std::shared_ptr<TerminalSession> terminal;
    std::shared_ptr<PaneStream> pane;  // set for a pane stream
    std::vector<std::string> shown;    // the argument list of the log line
};

// One text message; the text of a fatal one.
std::optional<std::string> apply_text_message(const OpenTerminal& open, std::string_view session,
                                              std::string_view text) {
    const TerminalMessage message = read_terminal_message(text);
    TerminalSession& terminal = *open.terminal;
    switch (message.kind) {
        case TerminalMessage::Kind::Ignored: return std::nullopt;
        case TerminalMessage::Kind::Fatal: return message.text;
        case TerminalMessage::Kind::Input: terminal.write(message.text); return std::nullopt;
        case TerminalMessage::Kind::Resize: {
            const TerminalSize stored = terminal.terminal_size();
            if (message.cols != stored.cols || message.rows != stored.rows) {
                log_line("terminal resize: " + std::to_string(message.cols) + "x" + std::to_string(message.rows) +
                         " (session=" + std::string(session) + ")");
            }
            terminal.resize(message.cols, message.rows);
            return std::nullopt;
        }
        case TerminalMessage::Kind::Scroll:
            if (!open.pane) return std::nullopt;
            if (message.scroll_error) return message.scroll_error;
            terminal.scroll(message.up, message.lines, message.repeat);
            return std::nullopt;
    }
    return std::nullopt;
}

// Keeps the socket's share of the terminal accounted for however the socket's task ends
// (an abort included): the count goes back and the terminal is closed.
class TerminalHold {
public:
    TerminalHold(ServerState& state, std::shared_ptr<TerminalSession> terminal)
        : state_(state), terminal_(std::move(terminal)) {
        state_.terminal_count.fetch_add(1);
    }
    ~TerminalHold() {
        release_count();
        if (terminal_) terminal_->close();
    }
    TerminalHold(const TerminalHold&) = delete;
    TerminalHold& operator=(const TerminalHold&) = delete;

    void release_count() {
        if (counted_) state_.terminal_count.fetch_sub(1);
        counted_ = false;
    }
    void close() {
        if (auto terminal = std::exchange(terminal_, nullptr)) terminal->close();
    }
    // A terminal that never ran is let go without a close.
    void forget() { terminal_ = nullptr; }

private:
    ServerState& state_;
    std::shared_ptr<TerminalSession> terminal_;
    bool counted_ = true;
};

}  // namespace

Result<std::int64_t> query_int(const HttpRequest& request, std::string_view key, std::int64_t fallback) {
    const std::string fallback_text = std::to_string(fallback);
    const std::string text = query_param_or(request.query, key, fallback_text);
    if (text.empty()) return fallback;
    auto value = py_int_from_str(text);
    if (!value) return fail("ValueError(" + py_repr_str(value.error().text()) + ")");
    return *value;
}

awaitable<Result<void>> ws_terminal_session(ServerStatePtr state, HttpRequest request,
                                            WsConnectionPtr conn) {
    const std::string session = query_param_or(request.query, "session", "default");
    auto cols = query_int(request, "cols", kDefaultTerminalCols);
    if (!cols) co_return cols.error();
    auto rows = query_int(request, "rows", kDefaultTerminalRows);
    if (!rows) co_return rows.error();
    const std::string workspace = query_param_or(request.query, "workspace", "");
    const std::string layout = query_param_or(request.query, "layout", "");
    const std::optional<std::string> tavro = tavro_binary_path(state->tavro);

    // ---- Choosing the terminal ----
    OpenTerminal open;
    std::optional<std::string> pane_id;
    if (session.size() >= kCorePrefix.size() && session.starts_with(kCorePrefix)) {
        std::string id = session.substr(kCorePrefix.size());
        auto lookup = spawn_blocking([id] { return require_tavro_core(id); });
        auto found = co_await std::move(lookup);
        Result<std::vector<std::string>> argv = found ? std::move(*found) : Result<std::vector<std::string>>(found.error());
        if (!argv) {
            auto refuse = ws_send_close(conn, kWsCloseNormal);
            co_await std::move(refuse);
            log_line("terminal refused: " + argv.error().text());
            co_return ok();
        }
        open.shown = *argv;
        open.terminal = new_pty_session(os_string_args(*argv), *cols, *rows);
    } else if (tavro && (pane_id = parse_pane_target(session))) {
        open.pane = open_pane_stream(*tavro, *pane_id, *cols, *rows);
        open.terminal = open.pane;
        open.shown = {std::string(kPaneStreamLabel), *pane_id};
    } else {
        std::vector<std::string> argv = resolve_terminal_target(state->tavro, session);
        EnvList extra;
        if (tavro && argv.front() == *tavro && layout == "single") {
            auto write_layout = spawn_blocking([] {
                return tavro_phone_layout_env(true, config_dir() / std::string(kStateDirName));
            });
            auto written = co_await std::move(write_layout);
            Result<std::optional<std::pair<std::string, std::string>>> env =
                written ? std::move(*written) : Result<std::optional<std::pair<std::string, std::string>>>(written.error());
            if (!env) co_return fail("OSError(" + py_repr_str(env.error().text()) + ")");
            if (*env) extra.push_back(**env);
        }
        open.shown = argv;
        open.terminal = new_pty_session(os_string_args(argv), *cols, *rows, std::nullopt, extra);
    }

    // ---- Opening ----
    // The runtime's own executor, not a strand: the terminal's exit may come on any thread.
    Executor runtime_ex = co_await asio::this_coro::executor;
    if (Runtime* runtime = Runtime::current()) runtime_ex = runtime->executor();
    std::optional<OutputReceiver> receiver;
    OutputSubscriber subscriber;
    ExitCallback on_exit;
    {
        // The queue's only senders are the terminal's three callables.
        auto queue = make_output_queue();
        receiver.emplace(std::move(queue.receiver));
        open.terminal->set_second_subscriber(make_output_gate(queue.sender));
        // Both kinds await the gate before they read more, so a chunk always finds room.
        subscriber = make_output_subscriber(queue.sender, ChunkRoom::offer);
        on_exit = make_exit_callback(queue.sender, runtime_ex);
    }
    TerminalHold hold(*state, open.terminal);
    log_line("terminal open: session=" + session + " argv=" + argv_repr(open.shown));
    Result<void> started = open.terminal->start(std::move(subscriber), std::move(on_exit));
    if (!started) {
        hold.release_count();
        hold.forget();
        Json error = Json::object();
        error["t"] = "error";
        error["m"] = json_string(started.error().text());
        auto report = ws_send_message(conn, json_dumps(error, kJsonPythonDefault), kWsOpText);
        WsSendResult reported = co_await std::move(report);
        (void)reported;
        auto close = ws_send_close(conn, kWsCloseInternalError);
        co_await std::move(close);
        co_return ok();
    }
    if (!workspace.empty() && tavro && is_phone_id(workspace)) {
        spawn_detached(runtime_ex, focus_workspace_later(state->tavro, workspace));
    }
    // On the connection's strand, beside its writer: a chunk the pump hands over is written
    // by the same worker right after, instead of waking a second one.
    TaskGuard pump = spawn_on(conn->executor(), ws_output_pump(std::move(*receiver), conn, open.pane));
    receiver.reset();

    // The device this socket speaks for, as long as it stays paired. (Without a token the
    // upgrade was refused: only a test calls this without one.)
    TaskGuard revoker;
    if (std::string token = request_token(request); !token.empty()) {
        auto watching =
            end_when_unpaired(state->device_watch, std::move(token), conn, open.terminal);
        revoker = spawn_on(conn->executor(), std::move(watching));
    }

    // ---- The phone's messages ----
    std::optional<std::string> error_text;
    for (;;) {
        // Input the program has not taken yet holds the phone back (its TCP window does the
        // rest); the terminal's end lets go of the wait.
        auto room = open.terminal->input_room();
        co_await std::move(room);
        auto next = ws_recv_message(conn);
        WsRecvResult got = co_await std::move(next);
        if (auto* message = std::get_if<WsMessage>(&got)) {
            if (message->opcode == kWsOpBinary) {
                open.terminal->write(message->payload);
                continue;
            }
            error_text = apply_text_message(open, session, message->payload);
            if (error_text) break;
            continue;
        }
        if (auto* failure = std::get_if<WsError>(&got); failure && failure->is_closed()) {
            // The pong to a ping that came after this side's Close.
            error_text = "WSClosed(" + py_repr_str(fmt_ws_error(*failure)) + ")";
        }
        break;  // the phone's Close, the end of the stream, a broken frame rule
    }

    // ---- Ending ----
    revoker.abort();
    if (error_text) log_line("terminal error: " + *error_text);
    hold.release_count();
    // Stopped before the terminal is closed, so the end marker that the close produces finds
    // no pump: an exit message the pump has not sent yet is not sent.
    pump.abort();
    hold.close();
    auto close = ws_send_close(conn, kWsCloseNormal);
    co_await std::move(close);
    log_line("terminal closed: session=" + session);
    co_return ok();
}

}  // namespace vesk
