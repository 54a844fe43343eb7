// The relay routes with work of their own around their handler: "/api/text" in chunks, the
// layout commands that announce a state change, and the routes of the bridge's device (its
// notification choices, the upload limit, its uploads, its push registration).
#include "relay/apiroutes.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/changes.h"
#include "base/pytext.h"
#include "base/text.h"
#include "desktop/appcommand.h"
#include "desktop/coreclient.h"
#include "files/upload.h"
#include "gateway/storecall.h"
#include "push/pushapi.h"
#include "relay/apireaders.h"
#include "state/devices.h"
#include "state/notifyprefs.h"
#include "state/state.h"
#include "tavro/calls.h"
#include "workspace/actions.h"

namespace vesk {

namespace {

constexpr std::string_view kDeviceGoneText = "this device is no longer paired";

// ---- "/api/text" in chunks ----

struct TextPending {};
struct TextTooLong {};
struct TextComplete {
    std::string pane;
    std::string text;
};
using TextStep = std::variant<TextPending, TextTooLong, TextComplete>;

std::size_t total_bytes(const std::vector<std::string>& pieces) {
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    return total;
}

// Under the state lock: the chunk joins the entry of its upload id (made with this request's
// pane when there is none), which goes back at the end of the list while more is to come.
TextStep add_text_chunk(RelayBridgeContext& ctx, std::string upload_id, std::string pane, std::string chunk,
                        bool more, double now) {
    PartialEntry entry;
    {
        auto lock = lock_relay_state(ctx);
        auto& entries = ctx.state.partial_entries;
        prune_partial_entries(ctx.state, now);
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const PartialEntry& e) { return e.upload_id == upload_id; });
        if (found != entries.end()) {
            entry = std::move(*found);
            entries.erase(found);
        } else {
            entry = PartialEntry{std::move(upload_id), std::move(pane), {}, now};
        }
        entry.pieces.push_back(std::move(chunk));
        if (total_bytes(entry.pieces) > kAssembledTextMaxBytes) return TextTooLong{};  // the entry goes
        if (more) {
            entries.push_back(std::move(entry));
            while (entries.size() > kPendingTextsMax) entries.erase(entries.begin());
            return TextPending{};
        }
    }
    std::string text;
    text.reserve(total_bytes(entry.pieces));
    for (const auto& piece : entry.pieces) text += piece;
    return TextComplete{std::move(entry.pane), std::move(text)};
}

awaitable<RelayApiAnswer> send_text(const TavroLocator& tavro, std::string pane, std::string text) {
    auto reply_op = tavro_send_text(tavro, std::move(pane), std::move(text));
    auto reply = co_await std::move(reply_op);
    co_return relay_tavro_answer(std::move(reply));
}

ApiError device_gone() { return ApiError::with_status(403, std::string(kDeviceGoneText)); }

// The route's own look at the state file, beside the dispatcher's.
std::optional<ApiError> device_check(RelayBridgeContext& ctx) {
    auto gone = check_device_still_paired(ctx);
    if (!gone) return std::nullopt;
    if (gone->status == 0) return ApiError::internal(std::move(gone->text));
    return ApiError::with_status(gone->status, std::move(gone->text));
}

}  // namespace

awaitable<RelayApiAnswer> relay_text(RelayRequest& r) {
    RELAY_READ(pane_value, json_arg(r.args, "pane", Json("")));
    RELAY_READ(text_value, json_arg(r.args, "text", Json("")));
    RELAY_READ(upload_value, json_arg(r.args, "upload", Json("")));
    std::string pane = tavro_id_arg(pane_value);
    std::string text = py_str(text_value);
    std::string upload_id = py_str(upload_value);
    upload_id.resize(utf8_prefix_bytes(upload_id, kTextUploadIdMaxChars));
    if (upload_id.empty()) {
        // Sent at once, whatever its size: tavro_send_text refuses what is too long.
        auto sending = send_text(r.tavro, std::move(pane), std::move(text));
        RelayApiAnswer answer = co_await std::move(sending);
        co_return answer;
    }
    RELAY_READ(more, json_arg(r.args, "more", Json()));
    TextStep step = add_text_chunk(r.ctx, std::move(upload_id), std::move(pane), std::move(text), py_bool(more),
                                   unix_time_now());
    if (std::holds_alternative<TextTooLong>(step)) {
        co_return ApiError::failed("文本过长：超过 " + std::to_string(kAssembledTextMaxBytes) + " 字节上限", nullptr);
    }
    if (std::holds_alternative<TextPending>(step)) {
        Json answer = Json::object();
        answer["ok"] = true;
        answer["pending"] = true;
        co_return relay_answer(std::move(answer));
    }
    auto& complete = std::get<TextComplete>(step);
    auto sending = send_text(r.tavro, std::move(complete.pane), std::move(complete.text));
    RelayApiAnswer answer = co_await std::move(sending);
    co_return answer;
}

awaitable<RelayApiAnswer> relay_tui_do(RelayRequest& r) {
    mark_relay_user_input(r.ctx);
    RELAY_READ(command, json_arg(r.args, "command", Json()));
    RELAY_READ(args, read_action_args(r.args));
    auto acting = tui_do(r.tavro, std::move(command), std::move(args));
    auto done = co_await std::move(acting);
    notify_state_changed();  // once, whatever the outcome
    if (!done) co_return relay_answer(api_error(done.error()));
    co_return relay_ok(done.release_value());
}

awaitable<RelayApiAnswer> relay_core_do(RelayRequest& r) {
    mark_relay_user_input(r.ctx);
    RELAY_READ(command, json_arg(r.args, "command", Json()));
    RELAY_READ(args, read_action_args(r.args));
    auto running = app_layout_command(std::move(command), std::move(args));
    auto done = co_await std::move(running);
    notify_state_changed();  // once, whatever the outcome
    if (done) co_return relay_ok(done.release_value());
    if (is_core_start_failure(done.error())) co_return ApiError::internal(done.error().text());
    co_return relay_not_ok(done.error().text());
}

// A device gone from the state file is refused with 403, as on the upload routes and the direct
// road.
awaitable<RelayApiAnswer> relay_notify_set(RelayRequest& r) {
    RELAY_READ(asked, json_arg(r.args, "prefs", Json()));
    Json prefs = normalise_notify_prefs(asked);
    if (r.ctx.state_store) {
        auto stored_op = with_state_store(r.ctx.state_store, [id = r.ctx.device_id, prefs](StateStore& store) -> Result<Json> {
            std::optional<Json> stored = TRY(set_device_notify(store, id, prefs));
            return Json(stored.has_value());
        });
        Result<Json> stored = co_await std::move(stored_op);
        if (!stored) co_return ApiError::internal(stored.error().text());
        if (!stored->get<bool>()) co_return device_gone();
    }
    {
        auto lock = lock_relay_state(r.ctx);
        r.ctx.state.notify_prefs = std::make_shared<Json>(prefs);
    }
    Json result = Json::object();
    result["prefs"] = std::move(prefs);
    co_return relay_ok(std::move(result));
}

awaitable<RelayApiAnswer> relay_upload_limit(RelayRequest& r) {
    if (auto refused = device_check(r.ctx)) co_return std::move(*refused);
    RELAY_READ(mb_value, json_arg(r.args, "mb", Json()));
    auto accepted = set_upload_limit_mb(mb_value);
    if (!accepted) co_return ApiError::with_status(accepted.error().status, accepted.error().message);
    if (!r.ctx.state_store) co_return ApiError::with_status(503, "this host keeps no settings");
    const std::uint64_t mb = *accepted;
    auto saved_op = with_state_store(r.ctx.state_store, [mb, uploads = r.ctx.state.uploads](StateStore& store) -> Result<Json> {
        TRY(update_settings(store, {{"upload_max_mb", Json(mb)}}));
        Json result = Json::object();
        result["upload_max_bytes"] = upload_limit_bytes(*uploads);
        return result;
    });
    Result<Json> saved = co_await std::move(saved_op);
    if (!saved) co_return ApiError::internal(saved.error().text());
    co_return relay_ok(saved.release_value());
}

awaitable<RelayApiAnswer> relay_upload(RelayRequest& r) {
    if (auto refused = device_check(r.ctx)) co_return std::move(*refused);
    auto chunk_op = upload_chunk(r.ctx.state.uploads, std::string(), r.args);
    UploadAnswer answer = co_await std::move(chunk_op);
    if (!answer) co_return ApiError::with_status(answer.error().status, answer.error().message);
    co_return relay_answer(answer.release_value());
}

awaitable<RelayApiAnswer> relay_push(RelayRequest& r) {
    if (!r.ctx.state_store) co_return ApiError::with_status(503, "push registration needs the device list");
    auto op = push_test_and_registration(r.path, r.ctx.device_id, r.args, r.ctx.state_store, true);
    PushRouteResult result = co_await std::move(op);
    if (!result.handled) co_return ApiError::with_status(404, "not found");
    if (result.status != 200) co_return ApiError::with_status(result.status, std::move(result.error));
    co_return relay_answer(std::move(result.answer));
}

}  // namespace vesk
