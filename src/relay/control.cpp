#include "relay/control.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>
#include <utility>

#include "base/controlmessage.h"
#include "base/pytext.h"
#include "base/text.h"
#include "gateway/waitarg.h"
#include "relay/apiproxy.h"
#include "relay/sealsend.h"
#include "relay/terminals.h"

namespace vesk {

namespace {

constexpr std::uint16_t kBusyStatus = 429;
constexpr std::int64_t kDefaultScrollLines = 3;
constexpr std::int64_t kDefaultScrollRepeat = 1;

// "已有 {} 个 agent 正在启动，请等它们启动完再新建" with the slot limit.
std::string busy_text() {
    return "已有 " + std::to_string(kRelayApiSlots) + " 个 agent 正在启动，请等它们启动完再新建";
}

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_text(const Json* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

awaitable<void> send_exit(RelayBridgeContext& ctx) {
    Json exit = Json::object();
    exit["t"] = "exit";
    auto sent = send_control_message(ctx, std::move(exit));
    co_await std::move(sent);
}

void log_rejected(RelayBridgeContext& ctx, const std::string& text) {
    ctx.log("relay: bad control message (" + text + ")");
}

// A refused "open" still answers the phone, which waits for its terminal: after a refusal of
// the message itself the old terminals go first, as an opening would have closed them.
awaitable<void> refuse_open(RelayBridgeContext& ctx, std::string text, bool before_opening) {
    log_rejected(ctx, text);
    if (before_opening) {
        close_all_terminals(ctx);
        clear_main_output(ctx);
    }
    auto sent = send_exit(ctx);
    co_await std::move(sent);
}

awaitable<void> agent_start_task(std::shared_ptr<RelayBridgeContext> ctx, Json message, ApiSlot slot) {
    auto answered = relay_api_proxy(*ctx, message);
    co_await std::move(answered);
    (void)slot;  // given back as the task ends
}

awaitable<void> api_task(std::shared_ptr<RelayBridgeContext> ctx, Json message) {
    auto answered = relay_api_proxy(*ctx, message);
    co_await std::move(answered);
}

awaitable<std::optional<std::string>> on_api(RelayBridgeContext& ctx, const Json& message) {
    if (is_agent_start_request(message)) {
        auto slot = try_acquire_api_slot(ctx);
        auto shared = ctx.weak_from_this().lock();
        if (slot && shared) {
            auto ex_op = relay_runtime_executor();
            Executor ex = co_await std::move(ex_op);
            spawn_detached(ex, agent_start_task(std::move(shared), message, std::move(*slot)));
            co_return std::nullopt;
        }
        const Json* id = member(message, "id");
        const Json* path = member(message, "path");
        Json busy = Json::object();
        busy["error"] = busy_text();
        auto sent = seal_and_send(ctx, relay_api_answer_bytes(ctx, id ? *id : Json(), kBusyStatus, busy,
                                                              path ? path->get_ref<const std::string&>() : ""));
        co_await std::move(sent);
        co_return std::nullopt;
    }
    const bool push_test = is_text(member(message, "path"), "/api/push/test");
    const bool long_poll = !push_test && is_longpoll_request(message);
    if (push_test || long_poll) {
        if (auto shared = ctx.weak_from_this().lock()) {
            auto ex_op = relay_runtime_executor();
            Executor ex = co_await std::move(ex_op);
            if (push_test) {
                spawn_detached(ex, api_task(std::move(shared), message));
            } else {
                TaskGuard poll = spawn_on(ex, api_task(std::move(shared), message));
                auto lock = lock_relay_state(ctx);
                prune_finished_tasks(ctx.state.longpoll_tasks);
                ctx.state.longpoll_tasks.push_back(std::move(poll));
            }
            co_return std::nullopt;
        }
    }
    auto answered = relay_api_proxy(ctx, message);
    co_await std::move(answered);
    co_return std::nullopt;
}

awaitable<std::optional<std::string>> on_open(RelayBridgeContext& ctx, const Json& message) {
    std::string session = "default";
    if (const Json* value = member(message, "session")) {
        session = value->is_string() ? value->get<std::string>() : py_str(*value);
    }
    auto cols = control_int_arg(message, "cols", kDefaultCols);
    auto rows = cols ? control_int_arg(message, "rows", kDefaultRows) : Result<std::int64_t>(cols.error());
    if (!rows) {
        auto refused = refuse_open(ctx, rows.error().text(), true);
        co_await std::move(refused);
        co_return std::nullopt;
    }
    const Json* single = member(message, "single_column");
    const bool single_column = single && single->is_boolean() && single->get<bool>();
    auto opening = open_terminal_channel(ctx, std::move(session), *cols, *rows, single_column);
    std::optional<OpenRefusal> refusal = co_await std::move(opening);
    if (refusal) {
        if (refusal->fatal) co_return std::move(refusal->text);
        auto refused = refuse_open(ctx, refusal->text, false);
        co_await std::move(refused);
        co_return std::nullopt;
    }
    const std::uint64_t generation = read_main_generation(ctx);
    mark_relay_user_input(ctx);
    Json opened = Json::object();
    opened["t"] = "opened";
    auto sent = send_control_message(ctx, std::move(opened));
    co_await std::move(sent);
    auto lock = lock_relay_state(ctx);
    ctx.state.opened_generation = generation;
    co_return std::nullopt;
}

void on_resize(RelayBridgeContext& ctx, const Json& message) {
    if (!main_terminal_handle(ctx)) return;
    mark_relay_user_input(ctx);
    auto cols = control_int_arg(message, "cols", kDefaultCols);
    auto rows = cols ? control_int_arg(message, "rows", kDefaultRows) : Result<std::int64_t>(cols.error());
    if (!rows) return log_rejected(ctx, rows.error().text());
    if (auto handle = main_terminal_handle(ctx)) handle->second->resize(*cols, *rows);
}

void on_scroll(RelayBridgeContext& ctx, const Json& message) {
    auto handle = main_terminal_handle(ctx);
    if (!handle || !handle->first) return;
    mark_relay_user_input(ctx);
    const Json* up = member(message, "up");
    auto lines = control_int_arg(message, "lines", kDefaultScrollLines);
    auto repeat = lines ? control_int_arg(message, "repeat", kDefaultScrollRepeat) : Result<std::int64_t>(lines.error());
    if (!repeat) return log_rejected(ctx, repeat.error().text());
    if ((handle = main_terminal_handle(ctx))) handle->second->scroll(up && py_bool(*up), *lines, *repeat);
}

void on_stream_resize(RelayBridgeContext& ctx, const Json& message) {
    auto stream = find_relay_stream(ctx, sid_arg(member(message, "sid")));
    if (!stream) return;
    mark_relay_user_input(ctx);
    stream->terminal->resize(stream_dim_arg(member(message, "cols"), kDefaultCols),
                             stream_dim_arg(member(message, "rows"), kDefaultRows));
}

void on_stream_scroll(RelayBridgeContext& ctx, const Json& message) {
    auto stream = find_relay_stream(ctx, sid_arg(member(message, "sid")));
    if (!stream || !stream->kind) return;
    mark_relay_user_input(ctx);
    const Json* lines_value = member(message, "lines");
    const Json* repeat_value = member(message, "repeat");
    auto lines = lines_value ? py_int(*lines_value) : std::optional<std::int64_t>(kDefaultScrollLines);
    auto repeat = repeat_value ? py_int(*repeat_value) : std::optional<std::int64_t>(kDefaultScrollRepeat);
    if (!lines || !repeat) {
        lines = kDefaultScrollLines;
        repeat = kDefaultScrollRepeat;
    }
    const Json* up = member(message, "up");
    stream->terminal->scroll(up && py_bool(*up), *lines, *repeat);
}

awaitable<std::optional<std::string>> on_control(RelayBridgeContext& ctx, const Json& message) {
    const Json* t = member(message, "t");
    if (!t || !t->is_string()) co_return std::nullopt;
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "api") {
        auto handled = on_api(ctx, message);
        co_return co_await std::move(handled);
    }
    if (type == "open") {
        auto handled = on_open(ctx, message);
        co_return co_await std::move(handled);
    }
    if (type == "close") {
        close_main_terminal(ctx);
        clear_main_output(ctx);
    } else if (type == "resize") {
        on_resize(ctx, message);
    } else if (type == "scroll") {
        on_scroll(ctx, message);
    } else if (type == "sattach") {
        auto opening = open_relay_stream(ctx, message);
        Result<void> opened = co_await std::move(opening);
        if (!opened) co_return opened.error().text();
    } else if (type == "sresize") {
        on_stream_resize(ctx, message);
    } else if (type == "sscroll") {
        on_stream_scroll(ctx, message);
    } else if (type == "sdetach") {
        detach_relay_stream(ctx, sid_arg(member(message, "sid")));
    }
    co_return std::nullopt;
}

}  // namespace

void prune_finished_tasks(std::vector<TaskGuard>& tasks) {
    std::erase_if(tasks, [](const TaskGuard& task) { return task.finished(); });
}

awaitable<std::optional<std::string>> relay_control_dispatch(RelayBridgeContext& ctx, std::string plaintext) {
    if (plaintext.empty()) co_return std::nullopt;
    const std::string_view rest = std::string_view(plaintext).substr(1);
    switch (plaintext.front()) {
        case kMainTerminalKind: {
            mark_relay_user_input(ctx);
            if (auto handle = main_terminal_handle(ctx)) handle->second->write(rest);
            co_return std::nullopt;
        }
        case kStreamKind: {
            if (plaintext.size() < 3) co_return std::nullopt;
            const auto sid = static_cast<std::uint16_t>((static_cast<unsigned char>(plaintext[1]) << 8) |
                                                        static_cast<unsigned char>(plaintext[2]));
            auto stream = find_relay_stream(ctx, sid);
            if (!stream) co_return std::nullopt;
            mark_relay_user_input(ctx);
            stream->terminal->write(rest.substr(2));
            co_return std::nullopt;
        }
        case kControlMessageType: {
            std::optional<Json> message;
            if (!utf8_validate(rest)) {
                auto parsed = parse_json_document(rest);
                if (auto* value = std::get_if<Json>(&parsed)) message = std::move(*value);
            }
            if (!message) {
                ctx.log("relay: dropped an unparseable control message");
                co_return std::nullopt;
            }
            if (!message->is_object()) co_return std::nullopt;
            auto handled = on_control(ctx, *message);
            co_return co_await std::move(handled);
        }
        default: co_return std::nullopt;
    }
}

}  // namespace vesk
