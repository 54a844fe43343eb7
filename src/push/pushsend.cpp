#include "push/pushsend.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "net/crypto.h"
#include "platform/random.h"
#include "runtime/runtime.h"

namespace vesk {

namespace {

constexpr JsonDumpOptions kCompactUtf8{",", ":", false};

bool collapse_char(char c) {
    return is_ascii_alnum(c) || c == '-' || c == '_';
}

std::string payload_with_budget(const PushEvent& event, std::size_t budget) {
    Json payload = Json::object();
    payload["h"] = cut_text(event.h, kPushTextChars);
    payload["p"] = cut_text(event.p, kPushTextChars);
    payload["a"] = cut_text(event.a, kPushAgentChars);
    payload["k"] = event.k;
    payload["m"] = cut_text(event.m, budget);
    payload["pane"] = cut_text(event.pane, kPushTextChars);
    payload["t"] = event.t;
    return json_dumps(payload, kCompactUtf8);
}

}  // namespace

std::string push_payload_json(const PushEvent& event) {
    std::size_t budget = kPushMessageBudget;
    for (;;) {
        std::string payload = payload_with_budget(event, budget);
        if (payload.size() <= kPushPayloadMaxBytes || budget == 0) return payload;
        budget /= 2;
    }
}

Result<std::string> seal_push_payload(std::string_view key, std::string_view nonce, std::string_view associated_data,
                                      std::string_view payload) {
    std::string sealed;
    sealed.reserve(1 + nonce.size() + payload.size() + kAeadTagBytes);
    sealed.push_back(static_cast<char>(kSealVersion));
    sealed.append(nonce);
    TRY(aead_encrypt_into(sealed, key, nonce, payload, associated_data));
    return base64url_encode(sealed);
}

std::string collapse_key(std::string_view pane) {
    std::string key = "pane-";
    std::size_t kept = 0;
    for (char c : pane) {
        if (kept == kCollapsePaneChars) break;
        if (!collapse_char(c)) continue;
        key.push_back(c);
        ++kept;
    }
    if (kept == 0) key.push_back('0');
    return key;
}

Result<std::string> sealed_event(const PushDevice& device, const PushEvent& event) {
    unsigned char nonce[kAeadNonceBytes];
    TRY(platform::system_random(nonce, sizeof nonce));
    return seal_push_payload(device.key, std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce),
                             device.registration_id, push_payload_json(event));
}

awaitable<bool> handle_push_outcome(PushSendSink sink, std::string device_id, std::string registration_id,
                                    PushOutcome outcome) {
    if (std::holds_alternative<PushDelivered>(outcome)) co_return false;
    if (auto* rejected = std::get_if<PushRejected>(&outcome)) {
        sink.log("push: notification for device " + device_id + " not sent: " + rejected->text);
        co_return false;
    }
    if (auto* failed = std::get_if<PushFailed>(&outcome)) {
        sink.log("push: notifications for device " + device_id + " not sent: " + failed->text);
        co_return true;
    }
    const auto& gone = std::get<PushGone>(outcome);
    sink.log("push: registration for device " + device_id + " ended (" + std::to_string(gone.status) +
             "); waiting for the phone to register again");
    auto job = [store = sink.store, device_id, registration_id]() -> Result<bool> {
        std::lock_guard<std::mutex> hold(store->mutex);
        return forget_push_registration(store->store, device_id, registration_id);
    };
    auto forgetting = spawn_blocking(std::move(job));
    auto forgotten = co_await std::move(forgetting);
    if (!forgotten) {
        sink.log("push: cannot save the device list (" + forgotten.error().text() + ")");
    } else if (!*forgotten) {
        sink.log("push: cannot save the device list (" + forgotten->error().text() + ")");
    }
    co_return true;
}

awaitable<void> send_push_task(PushDevice device, std::vector<PushEvent> events, PushSendSink sink) {
    const PushTarget target{device.url, device.registration_id, device.secret};
    for (const PushEvent& event : events) {
        auto ct = sealed_event(device, event);
        PushOutcome outcome = PushFailed{ct ? std::string() : ct.error().text()};
        if (ct) {
            auto op = push_request(target, event.k, ct.release_value(), collapse_key(event.pane));
            outcome = co_await std::move(op);
        }
        if (std::holds_alternative<PushDelivered>(outcome)) {
            sink.log("push: sent " + event.k + " for " + event.pane + " (" + (event.a.empty() ? "agent" : event.a) +
                     ") to device " + device.device_id);
        }
        auto handling = handle_push_outcome(sink, device.device_id, device.registration_id, outcome);
        const bool drop_the_rest = co_await std::move(handling);
        if (drop_the_rest) co_return;
    }
}

}  // namespace vesk
