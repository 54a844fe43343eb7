#include "push/pushapi.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "push/pushreg.h"
#include "push/pushsend.h"
#include "runtime/runtime.h"

namespace vesk {

namespace {

constexpr std::string_view kNoLongerPaired = "this device is no longer paired";
constexpr std::string_view kNoRegistration = "no push registration for this device";

PushRouteResult refused(std::uint16_t status, std::string text) {
    PushRouteResult result;
    result.handled = true;
    result.status = status;
    result.error = std::move(text);
    return result;
}

PushRouteResult answered(Json value) {
    PushRouteResult result;
    result.handled = true;
    result.answer = Json::object();
    result.answer["ok"] = true;
    result.answer["result"] = std::move(value);
    return result;
}

// Sets or removes the device's registration; the answer {"registered": ...} or the refusal.
awaitable<PushRouteResult> store_registration(std::string device_id, std::optional<Json> registration,
                                              std::shared_ptr<SharedStateStore> store) {
    const bool registering = registration.has_value();
    auto job = [store, device_id = std::move(device_id), registration = std::move(registration)]() -> Result<bool> {
        std::lock_guard<std::mutex> hold(store->mutex);
        return set_push_registration(store->store, device_id, registration);
    };
    auto running = spawn_blocking(std::move(job));
    auto done = co_await std::move(running);
    if (!done) co_return refused(500, done.error().text());
    if (!*done) co_return refused(500, done->error().text());
    if (!**done) co_return refused(403, std::string(kNoLongerPaired));
    Json result = Json::object();
    result["registered"] = registering;
    co_return answered(std::move(result));
}

std::int64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : seconds;
}

awaitable<PushRouteResult> test_notification(std::string device_id, std::shared_ptr<SharedStateStore> store,
                                             bool relay_mode) {
    // Its own context, so its lock neither waits for nor blocks the watcher's fan-out, and a
    // log that drops every line.
    auto context = new_host_context(store, relay_mode, silent_host_log());
    auto loading = spawn_blocking([context] { return load_push_devices(*context); });
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return refused(404, std::string(kNoRegistration));
    std::optional<PushDevice> device;
    for (PushDevice& candidate : *loaded) {
        if (candidate.device_id == device_id) {
            device = std::move(candidate);
            break;
        }
    }
    if (!device) co_return refused(404, std::string(kNoRegistration));

    PushEvent event;
    event.h = device->host.empty() ? context->host_label : device->host;
    event.a = "vesk";
    event.k = "done";
    event.m = "Test notification";
    event.t = unix_seconds_now();
    auto ct = sealed_event(*device, event);
    PushOutcome outcome = PushFailed{ct ? std::string() : ct.error().text()};
    if (ct) {
        auto op = push_request(PushTarget{device->url, device->registration_id, device->secret}, "done",
                               ct.release_value(), "test");
        outcome = co_await std::move(op);
    }
    auto handling = handle_push_outcome(PushSendSink{store, context->log}, device->device_id,
                                        device->registration_id, outcome);
    (void)co_await std::move(handling);

    Json result = Json::object();
    if (std::holds_alternative<PushDelivered>(outcome)) {
        result["status"] = "delivered";
        result["detail"] = "";
    } else if (auto* gone = std::get_if<PushGone>(&outcome)) {
        result["status"] = "gone";
        result["detail"] = std::to_string(gone->status);
    } else {
        result["status"] = "failed";
        result["detail"] = std::holds_alternative<PushRejected>(outcome) ? std::get<PushRejected>(outcome).text
                                                                         : std::get<PushFailed>(outcome).text;
    }
    co_return answered(std::move(result));
}

}  // namespace

awaitable<PushRouteResult> push_test_and_registration(std::string path, std::string device_id, Json args,
                                                      std::shared_ptr<SharedStateStore> store, bool relay_mode) {
    if (path == "/api/push/register") {
        auto registration = parse_push_registration(args);
        if (!registration) co_return refused(400, registration.error().text());
        auto op = store_registration(std::move(device_id), registration.release_value(), std::move(store));
        PushRouteResult result = co_await std::move(op);
        co_return result;
    }
    if (path == "/api/push/unregister") {
        auto op = store_registration(std::move(device_id), std::nullopt, std::move(store));
        PushRouteResult result = co_await std::move(op);
        co_return result;
    }
    if (path == "/api/push/test") {
        auto op = test_notification(std::move(device_id), std::move(store), relay_mode);
        PushRouteResult result = co_await std::move(op);
        co_return result;
    }
    co_return PushRouteResult{};
}

}  // namespace vesk
