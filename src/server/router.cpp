#include "server/router.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dispatch.h"
#include "async/clock.h"
#include "base/console.h"
#include "base/pytext.h"
#include "base/termtext.h"
#include "base/text.h"
#include "files/pathtext.h"
#include "gateway/auth.h"
#include "net/httpresponse.h"
#include "runtime/runtime.h"
#include "server/webfiles.h"
#include "server/webmime.h"
#include "state/devices.h"

namespace vesk {

namespace {

constexpr std::string_view kPairPath = "/api/pair";
constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kDefaultDeviceName = "phone";
// A prefix for checking static paths only; it never reaches the file system.
constexpr std::string_view kWebRoot = "/vesk-web-root";
constexpr std::string_view kIndexFile = "index.html";
constexpr std::string_view kCacheShort = "public, max-age=3600";

Json error_body(std::string_view text) {
    Json body = Json::object();
    body["error"] = std::string(text);
    return body;
}

RouteOutcome outcome_of(Sent sent) {
    return sent == Sent::answered ? RouteOutcome::carry_on_with(true) : RouteOutcome::closed_now();
}

// A HEAD request gets every answer without its body: the client reads none, and a body
// would be taken for the start of the next answer on the connection.
bool is_head(const HttpRequest& request) { return request.method == "HEAD"; }

awaitable<RouteOutcome> answer_json(const ServerState& state, ByteStream& stream, Json body,
                                    std::uint16_t status, HeaderList extra = {},
                                    bool head_only = false) {
    auto op = head_only ? write_response(state.tls, stream, status, kJsonContentType,
                                         json_dumps(body, kJsonPythonDefault), kCacheNoStore,
                                         extra, true)
                        : write_json_response(state.tls, stream, body, status, extra);
    auto sent = co_await std::move(op);
    co_return outcome_of(sent);
}

awaitable<RouteOutcome> answer_text(const ServerState& state, ByteStream& stream,
                                    std::string_view text, std::uint16_t status,
                                    bool head_only) {
    auto op = write_response(state.tls, stream, status, kTextContentType, text, kCacheNoStore, {},
                             head_only);
    auto sent = co_await std::move(op);
    co_return outcome_of(sent);
}

// ---- pairing ----

// The rate limit's one step: prune, test, record. False when the window is full.
bool admit_pair_attempt(ServerState& state) {
    const SteadyTime now = real_clock().now();
    std::lock_guard<std::mutex> lock(state.pair_attempts_mutex);
    std::erase_if(state.pair_attempts,
                  [&](SteadyTime seen) { return now - seen >= kPairRateWindow; });
    if (state.pair_attempts.size() >= kPairRateMaxAttempts) return false;
    state.pair_attempts.push_back(now);
    return true;
}

// The body as a JSON object; anything else (empty, not UTF-8, not JSON, not an object) reads
// as the empty object.
Json pairing_body(std::string_view body) {
    if (body.empty() || utf8_validate(body)) return Json::object();
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return Json::object();
    return parsed.release_value();
}

std::string member_text(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? std::string() : py_str(*it);
}

awaitable<RouteOutcome> pair_device(ServerStatePtr state, const HttpRequest& request,
                                    ByteStream& stream) {
    if (!admit_pair_attempt(*state)) {
        auto op = answer_json(*state, stream, error_body("too many attempts"), 429);
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }
    const Json body = pairing_body(request.body);
    std::string code = member_text(body, "code");
    std::string name = member_text(body, "name");
    if (name.empty()) name = std::string(kDefaultDeviceName);
    if (code.empty()) {
        auto op = answer_json(*state, stream, error_body("missing code"), 400);
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }

    // The redemption takes the state file's lock and writes the file: off the async workers.
    auto shared = state->store;
    auto job = [shared, code, name]() -> Result<std::optional<Redemption>> {
        std::lock_guard<std::mutex> lock(shared->mutex);
        return redeem_pairing(shared->store, code, name);
    };
    auto pending = spawn_blocking(std::move(job));
    auto ran = co_await std::move(pending);
    if (!ran) co_return RouteOutcome::failed(state_error_text(ran.error()));
    Result<std::optional<Redemption>>& redeemed = *ran;
    if (!redeemed) co_return RouteOutcome::failed(state_error_text(redeemed.error()));
    if (!redeemed->has_value()) {
        auto op = answer_json(*state, stream, error_body("invalid or expired code"), 401);
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }
    Redemption& done = **redeemed;

    std::string cookie = std::string(kTokenCookieName) + "=" + done.token +
                         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                         std::to_string(kTokenCookieMaxAgeSeconds);
    if (state->tls) cookie += "; Secure";

    auto id_it = done.device.find("id");
    const Json id = id_it == done.device.end() ? Json(nullptr) : *id_it;
    // The id and the name come from the phone: neutralised before they reach the console.
    std::string line = "paired device " + terminal_safe_text(py_str(id)) + " (" +
                       terminal_safe_text(name) + ")\n";
    std_console().out(line);

    Json answer = Json::object();
    answer["ok"] = true;
    answer["token"] = done.token;
    answer["device"] = id;
    HeaderList extra{{"Set-Cookie", std::move(cookie)}};
    auto op = answer_json(*state, stream, std::move(answer), 200, std::move(extra));
    RouteOutcome outcome = co_await std::move(op);
    co_return outcome;
}

// ---- the API ----

awaitable<RouteOutcome> api_request(ServerStatePtr state, const HttpRequest& request,
                                    ByteStream& stream) {
    auto checking = authenticate_request(state, request);
    AuthResult auth = co_await std::move(checking);
    if (auto* failure = std::get_if<AuthStoreError>(&auth)) {
        co_return RouteOutcome::failed(std::move(failure->text));
    }
    auto* device = std::get_if<std::shared_ptr<const Json>>(&auth);
    if (device == nullptr) {
        auto op = answer_json(*state, stream, error_body("unauthorized"), 401, {},
                              is_head(request));
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }
    if (!same_origin(request.headers)) {
        auto op = answer_json(*state, stream, error_body("bad origin"), 403, {},
                              is_head(request));
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }

    std::shared_ptr<const Json> record = *device;
    auto dispatching = dispatch_api_request(state, request, stream, *record);
    ApiOutcome dispatched = co_await std::move(dispatching);
    if (auto* answered = std::get_if<ApiAnswered>(&dispatched)) {
        co_return RouteOutcome::carry_on_with(answered->keep_alive);
    }
    if (std::holds_alternative<ApiNotFound>(dispatched)) {
        auto op = answer_json(*state, stream, error_body("not found"), 404, {},
                              is_head(request));
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }
    if (auto* bad = std::get_if<ApiBadRequest>(&dispatched)) {
        auto op = answer_json(*state, stream, error_body(bad->text), 400, {},
                              is_head(request));
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }
    if (auto* tavro = std::get_if<ApiTavroFailure>(&dispatched)) {
        Json body = error_body(tavro->message);
        body["detail"] = tavro->detail ? *tavro->detail : Json(nullptr);
        auto op = answer_json(*state, stream, std::move(body), 502, {},
                              is_head(request));
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }
    auto& broken = std::get<ApiConnectionFailure>(dispatched);
    if (broken.error.empty()) co_return RouteOutcome::closed_now();
    co_return RouteOutcome::failed(std::move(broken.error));
}

// ---- static files ----

std::string relative_web_name(std::string_view path) {
    if (path == "/" || path == "/p" || path == "/pair" || path == "/index.html") {
        return std::string(kIndexFile);
    }
    const std::size_t first = path.find_first_not_of('/');
    return first == std::string_view::npos ? std::string() : std::string(path.substr(first));
}

awaitable<RouteOutcome> web_file(ServerStatePtr state, const HttpRequest& request,
                                 ByteStream& stream) {
    const bool head_only = is_head(request);
    if (request.method != "GET" && !head_only) {
        auto op = answer_text(*state, stream, "method not allowed", 405, false);
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }
    const std::string relative = relative_web_name(request.path);
    const std::string normal = slash_path_text(std::string(kWebRoot) + "/" + relative);
    const bool inside = normal == kWebRoot ||
                        (normal.size() > kWebRoot.size() && normal.starts_with(kWebRoot) &&
                         normal[kWebRoot.size()] == '/');
    if (!inside) {
        auto op = answer_text(*state, stream, "forbidden", 403, head_only);
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }
    std::string_view remainder = std::string_view(normal).substr(kWebRoot.size());
    while (!remainder.empty() && remainder.front() == '/') remainder.remove_prefix(1);

    std::optional<WebEntry> entry;
    if (!remainder.empty() && remainder.find('\0') == std::string_view::npos) {
        entry = find_web_file(remainder);
    }
    if (!entry || entry->is_folder) {
        auto op = answer_text(*state, stream, "not found", 404, head_only);
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }
    // The cache rule looks at the name as asked, before normalisation.
    const std::string_view cache =
        relative == kIndexFile || relative == "sw.js" ? kCacheNoStore : kCacheShort;
    auto op = write_response(state->tls, stream, 200, web_content_type(remainder), entry->bytes,
                             cache, {}, head_only);
    auto sent = co_await std::move(op);
    co_return outcome_of(sent);
}

}  // namespace

awaitable<RouteOutcome> route_request(ServerStatePtr state, const HttpRequest& request,
                                      ByteStream& stream) {
    if (request.path == kPairPath && request.method == "POST") {
        auto op = pair_device(std::move(state), request, stream);
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }
    if (request.path.size() >= kApiPrefix.size() && request.path.starts_with(kApiPrefix)) {
        auto op = api_request(std::move(state), request, stream);
        RouteOutcome outcome = co_await std::move(op);
        co_return outcome;
    }
    auto op = web_file(std::move(state), request, stream);
    RouteOutcome outcome = co_await std::move(op);
    co_return outcome;
}

}  // namespace vesk
